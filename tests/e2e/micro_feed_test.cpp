// The public micro-post feed: paging, order, author filter and the attached authors.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/micro_helpers.h"

namespace e2e {
namespace {

using MicroFeedTest = ServerTest;

// The tail of a feed answer: the last brace closes the whole body, not just the pagination object.
// The page is 64 bits wide because the server echoes very large page numbers.
std::string PaginationText(int64_t page, int page_size, int total, int total_page) {
  return "\"pagination\":{\"page\":" + std::to_string(page) +
         ",\"page_size\":" + std::to_string(page_size) + ",\"total\":" + std::to_string(total) +
         ",\"total_page\":" + std::to_string(total_page) + "}}";
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  // The size is compared first; without that, the subtraction would wrap around for a string
  // shorter than the suffix.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST_F(MicroFeedTest, EmptyFeedIsAnEmptyList) {
  // An empty feed has "data" as an empty array rather than null, and zero pages rather than one.
  const std::string empty =
      R"({"data":[],"pagination":{"page":1,"page_size":20,"total":0,"total_page":0}})";
  Response r = server_.Get("/api/micros");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, empty);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json; charset=utf-8");

  // Private micro-posts alone still leave the feed empty.
  const Account alice = Register(server_, "alice");
  // The total must stay 0 as well, since the whole body is compared: a private post may not show
  // up even in the count.
  Publish(server_, alice.token, "hidden", /*is_public=*/false);
  EXPECT_EQ(server_.Get("/api/micros").body, empty);
}

TEST_F(MicroFeedTest, PageParametersFallBackToDefaults) {
  const Account alice = Register(server_, "alice");
  std::vector<uint64_t> ids;
  // Collected in creation order, so ids[0] is the oldest post and ids[2] the newest.
  for (int i = 0; i < 3; ++i) ids.push_back(Publish(server_, alice.token, "m" + std::to_string(i)));

  struct Case {
    std::string query;
    int64_t page;
    int page_size, total_page;
    std::vector<uint64_t> want;
  };
  const std::vector<uint64_t> all = {ids[2], ids[1], ids[0]};
  // Unusable values fall back to page 1 and size 20 instead of being refused. A size of 50 is
  // accepted, but 51 goes back to 20 and is not cut to 50. A page number too large for 64 bits
  // becomes the largest one. Pages are rounded up: three posts at size 2 make two pages, and page
  // 2 skips ids[2] and ids[1], leaving ids[0]. A page past the end is empty but keeps its number.
  const std::vector<Case> cases = {
      {"", 1, 20, 1, all},
      {"?page=0", 1, 20, 1, all},
      {"?page=-3", 1, 20, 1, all},
      {"?page=abc", 1, 20, 1, all},
      {"?page_size=0", 1, 20, 1, all},
      {"?page_size=51", 1, 20, 1, all},
      {"?page_size=-1", 1, 20, 1, all},
      {"?page_size=xyz", 1, 20, 1, all},
      {"?page_size=50", 1, 50, 1, all},
      {"?page=2&page_size=2", 2, 2, 2, {ids[0]}},
      {"?page=+1&page_size=1", 1, 1, 3, {ids[2]}},
      {"?page=3&page_size=1", 3, 1, 3, {ids[0]}},
      {"?page=4&page_size=1", 4, 1, 3, {}},
      {"?page=99999999999999999999&page_size=50", 9223372036854775807LL, 50, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Response r = server_.Get("/api/micros" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(FeedIDs(r.body), c.want);
    // The total is 3 in each case, even where the page itself is empty.
    EXPECT_TRUE(EndsWith(r.body, PaginationText(c.page, c.page_size, 3, c.total_page))) << r.body;
  }
}

TEST_F(MicroFeedTest, TwentyOnePublicPostsMakeTwoPagesNewestFirst) {
  const Account alice = Register(server_, "alice");
  std::vector<uint64_t> ids;
  for (int i = 0; i < 21; ++i)
    ids.push_back(Publish(server_, alice.token, "p" + std::to_string(i)));
  // Neither a private nor a deleted micro-post counts.
  Publish(server_, alice.token, "private", /*is_public=*/false);
  // Published last, so if deletion did not hide it, it would lead the first page and raise the
  // total to 22.
  const uint64_t deleted = Publish(server_, alice.token, "deleted");
  ASSERT_EQ(server_.Do("DELETE", "/api/micros/" + std::to_string(deleted), "", Bearer(alice.token))
                .status,
            200);
  // Order follows the creation time, not the id: the newest id is made the oldest post.
  ExecSQL(server_.DbPath(),
          "UPDATE micro_posts SET created_at = '2020-01-01 00:00:00+00:00' "
          "WHERE id = " +
              std::to_string(ids[20]));

  // The expected first page runs from ids[19] down to ids[0]; ids[20] is left out because it was
  // just backdated. The index is signed, since an unsigned one would never fall below zero and end
  // the loop.
  std::vector<uint64_t> first_page;
  for (int i = 19; i >= 0; --i) first_page.push_back(ids[static_cast<size_t>(i)]);

  Response r = server_.Get("/api/micros");
  EXPECT_EQ(FeedIDs(r.body), first_page);
  EXPECT_TRUE(EndsWith(r.body, PaginationText(1, 20, 21, 2))) << r.body;

  // With 21 posts and the default size of 20, exactly one is left over: the backdated one, despite
  // its higher id.
  r = server_.Get("/api/micros?page=2");
  EXPECT_EQ(FeedIDs(r.body), std::vector<uint64_t>{ids[20]});
  EXPECT_TRUE(EndsWith(r.body, PaginationText(2, 20, 21, 2))) << r.body;

  // Past the last page the list is empty while the total and the page count stay as they were.
  r = server_.Get("/api/micros?page=3");
  EXPECT_EQ(r.body, "{\"data\":[]," + PaginationText(3, 20, 21, 2));
}

TEST_F(MicroFeedTest, AuthorFilterAndAttachedAuthors) {
  const Account alice = Register(server_, "alice");
  const Account bob = Register(server_, "bob");
  // The authors take turns, so a filter that merely cut the list at one end would give the wrong
  // ids.
  const uint64_t a1 = Publish(server_, alice.token, "a1");
  const uint64_t b1 = Publish(server_, bob.token, "b1");
  const uint64_t a2 = Publish(server_, alice.token, "a2");

  struct Case {
    std::string name;
    std::string query;
    std::vector<uint64_t> want;
  };
  // An empty user_id means no filter, but one that is not a number matches nobody, just like 0,
  // and still answers 200.
  const std::vector<Case> cases = {
      {"no filter", "", {a2, b1, a1}},
      {"empty filter", "?user_id=", {a2, b1, a1}},
      {"alice", "?user_id=" + std::to_string(alice.id), {a2, a1}},
      {"bob", "?user_id=" + std::to_string(bob.id), {b1}},
      {"not a number", "?user_id=abc", {}},
      {"nobody", "?user_id=0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = server_.Get("/api/micros" + c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(FeedIDs(r.body), c.want);
    // The total follows the filter: for alice it is 2, not the 3 posts of the whole feed.
    EXPECT_EQ(Text(r.body, {"pagination", "total"}), std::to_string(c.want.size()));
  }

  // Each entry carries its own author; an author that is gone leaves the zero user.
  ExecSQL(server_.DbPath(),
          "UPDATE users SET deleted_at = '2024-01-01 00:00:00+00:00' WHERE id = " +
              std::to_string(bob.id));
  // The parsed feed is kept in a variable of its own because the list below is a reference into
  // it.
  json::Value feed = ParseJSON(server_.Get("/api/micros").body);
  const auto& data = Member(feed, "data")->items;
  ASSERT_EQ(data.size(), 3u);
  // Newest first the posts are a2, b1 and a1, so bob's is the middle one, and only its author is
  // blank.
  const std::vector<std::string> names = {"alice", "", "alice"};
  const std::vector<std::string> user_ids = {std::to_string(alice.id), "0",
                                             std::to_string(alice.id)};
  for (size_t i = 0; i < data.size(); ++i) {
    SCOPED_TRACE(i);
    // The entry with the missing author must have the same members as the others.
    EXPECT_EQ(Keys(data[i]), MicroResponseKeys());
    EXPECT_EQ(Path(data[i], {"user", "username"})->text, names[i]);
    EXPECT_EQ(Path(data[i], {"user", "id"})->text, user_ids[i]);
  }
  // The zero user's creation time is written as the first moment of year 1, not as null or an
  // empty string.
  EXPECT_EQ(Path(data[1], {"user", "created_at"})->text, "0001-01-01T00:00:00Z");
  // The post itself still names bob by id; only the attached user is blanked.
  EXPECT_EQ(Member(data[1], "user_id")->text, std::to_string(bob.id));
}

}  // namespace
}  // namespace e2e
