// What the widget learns from the server: its switches at GET /api/settings, and a signed-in
// author's own held comments in the comment list, marked with why they wait.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::Account;
using e2e::Response;

constexpr const char* kAdminPassword = "admin-pass-1";

std::string commentBody(const std::string& post_id, const std::string& content,
                        std::optional<uint64_t> parent = std::nullopt) {
  std::string body = R"({"post_id":")" + post_id + R"(","content":")" + content + "\"";
  if (parent) body += ",\"parent_id\":" + std::to_string(*parent);
  return body + "}";
}

TEST(PublicSettings, AnswerNamesTheSwitchesOnlyWhenOneIsOn) {
  struct Case {
    e2e::Env env;
    int status;
    std::string body;
  };
  const std::string none = R"("moderation":"off","hold_links":null,"guests":false,)";
  const std::vector<Case> cases = {
      {{}, 404, "404 page not found"},
      // Settings the widget does not read leave the route away.
      {{{"RATE_LIMIT", "on"}, {"NOTIFY_REPLIES", "on"}}, 404, "404 page not found"},
      // Feeds without a usable PUBLIC_URL have no routes, so they are not on either.
      {{{"FEEDS", "on"}}, 404, "404 page not found"},
      {{{"COMMENT_MODERATION", "first"}},
       200,
       R"({"moderation":"first","hold_links":null,"guests":false,"edit_minutes":null,"feeds":false})"},
      {{{"COMMENT_HOLD_LINKS", "0"}},
       200,
       R"({"moderation":"off","hold_links":0,"guests":false,"edit_minutes":null,"feeds":false})"},
      {{{"GUEST_COMMENTS", "on"}, {"COMMENT_MODERATION", "all"}},
       200,
       R"({"moderation":"all","hold_links":null,"guests":true,"edit_minutes":null,"feeds":false})"},
      {{{"COMMENT_EDIT_MINUTES", "7"}}, 200, "{" + none + R"("edit_minutes":7,"feeds":false})"},
      {{{"FEEDS", "on"}, {"PUBLIC_URL", "https://blog.example.com"}},
       200,
       "{" + none + R"("edit_minutes":null,"feeds":true})"},
  };
  for (const Case& c : cases) {
    e2e::Env env = e2e::Server::DefaultEnv();
    std::string name;
    for (const auto& [k, v] : c.env) {
      env[k] = v;
      name += k + "=" + v + " ";
    }
    e2e::Server server;
    ASSERT_TRUE(server.Start(env)) << server.Output();
    Response r = server.Get("/api/settings");
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.body, c.body) << name;
    if (c.status == 200) {
      EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json; charset=utf-8") << name;
    }
  }
}

// A server that holds comments (everything under `all`, and more than one link) and takes
// guests.
class OwnHeld : public e2e::ServerTest {
 protected:
  virtual e2e::Env Extra() {
    return {{"COMMENT_MODERATION", "all"},
            {"COMMENT_HOLD_LINKS", "1"},
            {"GUEST_COMMENTS", "on"},
            {"COMMENT_EDIT_MINUTES", "5"}};
  }
  e2e::Env Environment() override {
    e2e::Env env = e2e::Server::DefaultEnv();
    env["ADMIN_PASSWORD"] = kAdminPassword;
    for (auto& [k, v] : Extra()) env[k] = v;
    return env;
  }
  void SetUp() override {
    e2e::ServerTest::SetUp();
    if (HasFatalFailure()) return;
    admin_ = e2e::Login(server_, "admin", kAdminPassword);
  }

  uint64_t comment(const Account& who, const std::string& content,
                   std::optional<uint64_t> parent = std::nullopt) {
    Response r =
        server_.Post("/api/comments", commentBody("p", content, parent), e2e::Bearer(who.token));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? std::stoull(e2e::Text(r.body, {"id"})) : 0;
  }

  // The list as `headers` see it: each comment's id with its marks ("reason" when marked as
  // pending and held for it, "" when unmarked), replies after their parent.
  std::map<uint64_t, std::string> marks(const e2e::Headers& headers,
                                        const std::string& query = "") {
    Response r = server_.Get("/api/comments?post_id=p" + query, headers);
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<uint64_t, std::string> out;
    json::Value v = e2e::ParseJSON(r.body);
    auto visit = [&](const json::Value& c, auto& self) -> void {
      const json::Value* pending = e2e::Member(c, "pending");
      const json::Value* held = e2e::Member(c, "held_for");
      EXPECT_EQ(pending == nullptr, held == nullptr) << r.body;
      if (pending != nullptr) {
        EXPECT_EQ(e2e::Member(c, "status")->text, "pending") << r.body;
      }
      out[std::stoull(e2e::Member(c, "id")->text)] = held ? held->text : "";
      if (const json::Value* replies = e2e::Member(c, "replies")) {
        for (const auto& reply : replies->items) self(reply, self);
      }
    };
    for (const auto& c : e2e::Member(v, "data")->items) visit(c, visit);
    return out;
  }

  Account admin_;
};

TEST_F(OwnHeld, AuthorSeesTheirOwnHeldCommentsWithTheReason) {
  const Account alice = e2e::Register(server_, "alice");
  const Account bob = e2e::Register(server_, "bob");
  const uint64_t top = comment(admin_, "the article's first comment");
  const uint64_t links = comment(alice, "see https://a.example and http://b.example");
  const uint64_t reply = comment(alice, "a reply", top);
  const uint64_t bobs = comment(bob, "bob waits too");

  using Marks = std::map<uint64_t, std::string>;
  const Marks listed{{top, ""}};
  EXPECT_EQ(marks({}), listed);
  EXPECT_EQ(marks(e2e::Bearer(bob.token)), (Marks{{top, ""}, {bobs, "review"}}));
  EXPECT_EQ(marks(e2e::Bearer(alice.token)),
            (Marks{{top, ""}, {links, "links"}, {reply, "review"}}));
  // A token that does not verify, or another scheme, is a reader like any other.
  EXPECT_EQ(marks(e2e::Bearer(alice.token + "x")), listed);
  EXPECT_EQ(marks({{"Authorization", "Basic YWxpY2U6eA=="}}), listed);
  EXPECT_EQ(marks({{"Authorization", "Guest not-a-key"}}), listed);

  // The total still counts only what everybody sees; the author's own top-level comments
  // come on the first page only, newest first, before the others.
  Response first = server_.Get("/api/comments?post_id=p", e2e::Bearer(bob.token));
  EXPECT_EQ(e2e::Text(first.body, {"pagination", "total"}), "1") << first.body;
  json::Value v = e2e::ParseJSON(first.body);
  EXPECT_EQ(e2e::Member(e2e::Member(v, "data")->items[0], "id")->text, std::to_string(bobs));
  EXPECT_EQ(marks(e2e::Bearer(bob.token), "&page=2&page_size=1"), Marks{});

  // The moderators' queue says why each one waits.
  Response queue = server_.Get("/api/admin/comments?status=pending", e2e::Bearer(admin_.token));
  ASSERT_EQ(queue.status, 200) << queue.body;
  std::map<uint64_t, std::string> reasons;
  const json::Value queued = e2e::ParseJSON(queue.body);
  for (const auto& c : e2e::Member(queued, "data")->items) {
    const json::Value* held = e2e::Member(c, "held_for");
    reasons[std::stoull(e2e::Member(c, "id")->text)] = held ? held->text : "(none)";
  }
  EXPECT_EQ(reasons, (Marks{{links, "links"}, {reply, "review"}, {bobs, "review"}}));
  // An approved comment in the unfiltered queue carries no reason.
  Response all = server_.Get("/api/admin/comments", e2e::Bearer(admin_.token));
  const json::Value every = e2e::ParseJSON(all.body);
  for (const auto& c : e2e::Member(every, "data")->items) {
    if (e2e::Member(c, "id")->text == std::to_string(top)) {
      EXPECT_EQ(e2e::Member(c, "held_for"), nullptr) << all.body;
    }
  }

  // Approved, it is listed like any comment, unmarked.
  Response ok = server_.Do("PUT", "/api/admin/comments/" + std::to_string(reply) + "/status",
                           R"({"status":"approved"})", e2e::Bearer(admin_.token));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(marks(e2e::Bearer(alice.token)), (Marks{{top, ""}, {links, "links"}, {reply, ""}}));
  EXPECT_EQ(marks({}), (Marks{{top, ""}, {reply, ""}}));
}

TEST_F(OwnHeld, CreatedAndEditedAnswersSayWhyTheCommentWaits) {
  const Account alice = e2e::Register(server_, "alice");
  Response r = server_.Post("/api/comments", commentBody("p", "http://a.example http://b.example"),
                            e2e::Bearer(alice.token));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_TRUE(r.body.ends_with(R"(,"pending":true,"held_for":"links"})")) << r.body;
  const std::string id = e2e::Text(r.body, {"id"});

  // Edited to plain text, it still waits under `all`, now for review.
  Response edit = server_.Do("PUT", "/api/comments/" + id, R"({"content":"plain now"})",
                             e2e::Bearer(alice.token));
  ASSERT_EQ(edit.status, 200) << edit.body;
  EXPECT_EQ(marks(e2e::Bearer(alice.token)),
            (std::map<uint64_t, std::string>{{std::stoull(id), "review"}}));
  EXPECT_EQ(e2e::QueryScalar(server_.DbPath(),
                             "SELECT reason FROM comment_holds WHERE comment_id = " + id),
            "review");

  // The administrator is never held: no marks.
  Response mine = server_.Post("/api/comments", commentBody("p", "http://a.example http://b.x"),
                               e2e::Bearer(admin_.token));
  EXPECT_EQ(e2e::Text(mine.body, {"status"}), "approved");
  EXPECT_EQ(e2e::Text(mine.body, {"held_for"}), "");
}

TEST_F(OwnHeld, GuestKeyShowsTheGuestTheirOwnHeldComments) {
  Response r = server_.Post(
      "/api/comments/guest",
      R"({"post_id":"p","content":"as a guest","nickname":"Gus","email":"gus@example.com"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string key = e2e::Text(r.body, {"guest_key"});
  const uint64_t id = std::stoull(e2e::Text(r.body, {"id"}));
  EXPECT_EQ(e2e::Text(r.body, {"held_for"}), "review");

  EXPECT_EQ(marks({{"Authorization", "Guest " + key}}),
            (std::map<uint64_t, std::string>{{id, "review"}}));
  // A key of the right form that no guest holds, and the guest's key as a bearer token.
  std::string other = key;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(marks({{"Authorization", "Guest " + other}}).empty());
  EXPECT_TRUE(marks(e2e::Bearer(key)).empty());
}

// Guests alone hold nothing: the list stays as it is, byte for byte, whoever asks.
class GuestsOnly : public OwnHeld {
  e2e::Env Extra() override { return {{"GUEST_COMMENTS", "on"}}; }
};

TEST_F(GuestsOnly, ListIsTheSameForItsAuthor) {
  const Account alice = e2e::Register(server_, "alice");
  comment(alice, "hello http://a.example http://b.example");
  Response anonymous = server_.Get("/api/comments?post_id=p");
  Response own = server_.Get("/api/comments?post_id=p", e2e::Bearer(alice.token));
  EXPECT_EQ(own.body, anonymous.body);
  EXPECT_EQ(e2e::QueryScalar(server_.DbPath(),
                             "SELECT count(*) FROM sqlite_master WHERE name = 'comment_holds'"),
            "0");
}

}  // namespace
