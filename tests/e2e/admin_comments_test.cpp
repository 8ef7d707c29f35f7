// wrenfold-admin comments: the moderation queue from a shell, on the file a server is serving.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/admin_harness.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::Account;
using e2e::Response;

using e2e::AdminRun;

// Splits command output into lines and each line into cells at the tabs. Empty cells are kept, so
// a column has the same index in every row; the header, where there is one, is row 0.
std::vector<std::vector<std::string>> rowsOf(const std::string& table) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : e2e::Lines(table)) {
    std::vector<std::string> cells;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      cells.push_back(line.substr(start, tab - start));
    }
    // The last cell has no tab behind it; a line without tabs becomes one cell.
    cells.push_back(line.substr(start));
    rows.push_back(cells);
  }
  return rows;
}

// Runs the admin command on the database file of a live server, so each test can change something
// on one side and look at it from the other. The setting below makes new comments start as
// pending.
class AdminComments : public e2e::ServerTest {
 protected:
  e2e::Env Environment() override {
    e2e::Env env = e2e::Server::DefaultEnv();
    env["COMMENT_MODERATION"] = "all";
    return env;
  }
  // Posts a comment and returns its id as text. The content is pasted into the JSON unescaped, so
  // callers pass text that is already valid inside a JSON string. The status is checked with
  // EXPECT because gtest's ASSERT macros need a function returning void.
  std::string create(const Account& who, const std::string& post_id, const std::string& content) {
    Response r = server_.Post("/api/comments",
                              R"({"post_id":")" + post_id + R"(","content":")" + content + "\"}",
                              e2e::Bearer(who.token));
    EXPECT_EQ(r.status, 201) << r.body;
    return e2e::Text(r.body, {"id"});
  }
  // Puts "comments" in front, so empty arguments run the bare command.
  AdminRun admin(std::vector<std::string> args) {
    args.insert(args.begin(), "comments");
    return e2e::RunAdmin(server_.DbPath(), std::move(args));
  }
  // Reads every stored row, including those deleted, as "1=pending,2=spam". The query names no
  // order; the tests expect the rows in order of creation.
  std::string statuses() {
    return e2e::QueryScalar(server_.DbPath(),
                            "SELECT group_concat(id || '=' || status, ',') FROM comments");
  }
};

TEST_F(AdminComments, ListShowsTheQueueAndApproveReleasesIt) {
  const Account alice = e2e::Register(server_, "alice");
  const std::string a = create(alice, "p1", "first");
  // The doubled backslashes reach the server as JSON escapes, which stand for a newline, a tab and
  // an ESC character.
  const std::string b = create(alice, "p2", "line one\\nline two\\t\\u001b[31mred");

  AdminRun list = admin({"list", "--status", "pending"});
  ASSERT_EQ(list.status, 0) << list.err;
  const auto rows = rowsOf(list.out);
  ASSERT_EQ(rows.size(), 3u) << list.out;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"id", "status", "post_id", "parent_id", "author",
                                               "email", "created_at", "content", "updated_at"}));
  ASSERT_EQ(rows[1].size(), 9u) << list.out;
  EXPECT_EQ(rows[1][0], b);  // newest first
  EXPECT_EQ(rows[1][1], "pending");
  EXPECT_EQ(rows[1][2], "p2");
  EXPECT_EQ(rows[1][4], "alice");
  EXPECT_EQ(rows[1][5], "alice@example.com");
  // What a commenter wrote cannot break the table or drive the terminal.
  EXPECT_EQ(rows[1][7], "line one line two  [31mred");
  EXPECT_EQ(rows[2][0], a);

  AdminRun only_p1 = admin({"list", "--post", "p1"});
  ASSERT_EQ(only_p1.status, 0) << only_p1.err;
  // Two rows are the header and the comment on p1.
  ASSERT_EQ(rowsOf(only_p1.out).size(), 2u) << only_p1.out;

  AdminRun approved = admin({"approve", a});
  ASSERT_EQ(approved.status, 0) << approved.err;
  EXPECT_EQ(approved.out, "comment " + a + ": approved\n");
  // Read without a token, so the total is what an anonymous reader gets once the comment is
  // approved.
  Response r = server_.Get("/api/comments?post_id=p1");
  EXPECT_EQ(e2e::Text(r.body, {"pagination", "total"}), "1") << r.body;

  // One command moves both an approved comment and a pending one to spam.
  AdminRun spam = admin({"spam", a, b});
  ASSERT_EQ(spam.status, 0) << spam.err;
  EXPECT_EQ(statuses(), a + "=spam," + b + "=spam");
  EXPECT_EQ(rowsOf(admin({"list", "--status", "pending"}).out).size(), 1u);
}

// Deleting from the shell is the server's delete: the comment and the replies under it leave
// the list and the moderation queue, the rows stay stored with deleted_at set.
TEST_F(AdminComments, DeleteRemovesCommentsAsTheServerDoes) {
  const Account alice = e2e::Register(server_, "alice");
  const std::string top = create(alice, "p", "top");
  const std::string kept = create(alice, "p", "kept");
  const Response reply =
      server_.Post("/api/comments", R"({"post_id":"p","content":"reply","parent_id":)" + top + "}",
                   e2e::Bearer(alice.token));
  ASSERT_EQ(reply.status, 201) << reply.body;
  // All three are approved first, so that the total of 1 below is the work of the delete and not
  // of moderation.
  ASSERT_EQ(admin({"approve", top, kept, e2e::Text(reply.body, {"id"})}).status, 0);

  AdminRun gone = admin({"delete", top});
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.out, "comment " + top + ": deleted\n");
  const Response list = server_.Get("/api/comments?post_id=p");
  EXPECT_EQ(e2e::Text(list.body, {"pagination", "total"}), "1") << list.body;
  EXPECT_EQ(list.body.find("\"reply\""), std::string::npos) << list.body;
  EXPECT_EQ(rowsOf(admin({"list"}).out).size(), 3u) << "the header, kept and the reply";
  // Only one row is marked as deleted, although the reply has left the public list as well.
  EXPECT_EQ(e2e::QueryScalar(server_.DbPath(),
                             "SELECT count(*) FROM comments WHERE deleted_at IS NOT NULL"),
            "1");
  // A second delete of the same comment finds nothing to delete.
  EXPECT_EQ(admin({"delete", top}).status, 1);
}

// A command with several ids applies to all of them or to none. The mixed cases put the valid id
// first, so a change made before the bad id was met would show in the statuses at the end.
TEST_F(AdminComments, OneUnknownIdChangesNothing) {
  const Account alice = e2e::Register(server_, "alice");
  const std::string a = create(alice, "p", "x");
  const std::string gone = create(alice, "p", "y");
  // This id has a row in the table, yet the commands must answer for it as they do for an id that
  // was never given out.
  ASSERT_EQ(server_.Do("DELETE", "/api/comments/" + gone, {}, e2e::Bearer(alice.token)).status,
            200);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Exit status 2 stands for a command line that is wrong in form, such as an unknown option or no
  // ids; 1 stands for an id that is malformed or matches no comment.
  const Case cases[] = {
      {{"approve", a, "999"}, 1, "comment not found: 999 (nothing changed)"},
      {{"approve", a, gone}, 1, "comment not found: " + gone + " (nothing changed)"},
      {{"spam", a, "x1"}, 1, "invalid comment id \"x1\""},
      {{"approve"}, 2, "comments approve takes one or more ids"},
      {{"list", "--status", "deleted"}, 2, "unknown status \"deleted\""},
      {{"list", "--status"}, 2, "--status needs a value"},
      {{"list", "--since", "x"}, 2, "unknown option \"--since\""},
      {{"publish", a}, 2, "unknown comments command \"publish\""},
      {{}, 2, "comments takes list, approve, spam or delete"},
      {{"delete", a, "999"}, 1, "comment not found: 999 (nothing changed)"},
      {{"delete", gone}, 1, "comment not found: " + gone + " (nothing changed)"},
      {{"delete"}, 2, "comments delete takes one or more ids"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    AdminRun r = admin(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Exactly one newline: the error is a single line, with no usage text after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // The deleted comment still reads as pending, because deletion leaves its status alone.
  EXPECT_EQ(statuses(), a + "=pending," + gone + "=pending");
}

// The list shows each comment's updated_at; `approve ID@UPDATED_AT` approves only the text
// that was listed, and a comment edited since rolls the whole command back.
class AdminCommentsEditing : public AdminComments {
 protected:
  // Builds on the parent's settings, so comments still start as pending, and adds the one under
  // which the author's PUT below is accepted.
  e2e::Env Environment() override {
    e2e::Env env = AdminComments::Environment();
    env["COMMENT_EDIT_MINUTES"] = "5";
    return env;
  }
};

TEST_F(AdminCommentsEditing, ApprovalNamesTheTextItRead) {
  const Account alice = e2e::Register(server_, "alice");
  // Posted directly and not through create(), because the test needs the answer's updated_at as
  // well as the id.
  const Response made = server_.Post("/api/comments", R"({"post_id":"p","content":"clean a"})",
                                     e2e::Bearer(alice.token));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string a = e2e::Text(made.body, {"id"});
  const std::string b = create(alice, "p", "clean b");
  AdminRun list = admin({"list", "--status", "pending"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::map<std::string, std::string> seen;
  for (const auto& row : rowsOf(list.out)) {
    ASSERT_EQ(row.size(), 9u) << list.out;
    // Maps each id to its updated_at, the ninth column. The header lands here too, under the key
    // "id", which is not looked up.
    seen[row[0]] = row[8];
  }
  // The same text as the server's answers show.
  EXPECT_EQ(seen[a], e2e::Text(made.body, {"updated_at"}));
  // Edited after the listing, so seen[b] is now out of date while seen[a] still matches.
  ASSERT_EQ(
      server_
          .Do("PUT", "/api/comments/" + b, R"({"content":"unseen edit"})", e2e::Bearer(alice.token))
          .status,
      200);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_or_err;
  };
  // The cases run in order on one database. The refusals come first; the last two succeed and
  // produce the statuses checked at the end. The first case pairs a current reading with an
  // outdated one, and the outdated one must refuse both.
  const Case cases[] = {
      {{"approve", a + "@" + seen[a], b + "@" + seen[b]},
       1,
       "comment " + b + " changed since it was read (nothing changed)"},
      {{"approve", a + "@yesterday"}, 1, "invalid updated_at \"yesterday\" of comment " + a},
      {{"approve", "x@" + seen[a]}, 1, "invalid comment id \"x\""},
      {{"approve", "999@" + seen[a]}, 1, "comment not found: 999 (nothing changed)"},
      {{"approve", a + "@" + seen[a]}, 0, "comment " + a + ": approved\n"},
      // Without a reading the status is set as before.
      {{"spam", b}, 0, "comment " + b + ": spam\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out_or_err);
    AdminRun r = admin(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Success is compared with the whole of standard output, a refusal only with a part of
    // standard error.
    if (c.status == 0) {
      EXPECT_EQ(r.out, c.out_or_err);
    } else {
      EXPECT_NE(r.err.find(c.out_or_err), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(statuses(), a + "=approved," + b + "=spam");
}

// `comments pin|unpin ID`: the pins the server's list puts first, with the server's limits.
class AdminCommentPins : public AdminComments {
 protected:
  // Starts from the default settings and not from the parent's, so moderation is not set to "all"
  // and the test can pin comments without approving them first.
  e2e::Env Environment() override {
    e2e::Env env = e2e::Server::DefaultEnv();
    env["COMMENT_PINS"] = "on";
    return env;
  }
  // The id at the head of the public list; empty when the answer has no data or an empty list, so
  // that a comparison fails instead of the test crashing there.
  std::string firstListed(const std::string& post_id) {
    Response r = server_.Get("/api/comments?post_id=" + post_id);
    const json::Value v = e2e::ParseJSON(r.body);
    const json::Value* data = e2e::Member(v, "data");
    if (data == nullptr || data->items.empty()) return "";
    return e2e::Member(data->items[0], "id")->text;
  }
};

TEST_F(AdminCommentPins, PinPutsACommentFirstWithinTheLimits) {
  const Account alice = e2e::Register(server_, "alice");
  std::vector<std::string> ids;
  // Four comments, one more than the three pins an article may have.
  for (int i = 0; i < 4; ++i) ids.push_back(create(alice, "p", "c" + std::to_string(i)));
  Response reply =
      server_.Post("/api/comments", R"({"post_id":"p","content":"r","parent_id":)" + ids[0] + "}",
                   e2e::Bearer(alice.token));
  ASSERT_EQ(reply.status, 201) << reply.body;
  const std::string reply_id = e2e::Text(reply.body, {"id"});

  AdminRun pinned = admin({"pin", ids[0]});
  ASSERT_EQ(pinned.status, 0) << pinned.err;
  EXPECT_EQ(pinned.out, "comment " + ids[0] + ": pinned\n");
  // ids[0] is the oldest of the four, and the pin alone brings it to the head.
  EXPECT_EQ(firstListed("p"), ids[0]);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // These two fill the limit before the refusals run. The reply and the unknown id must therefore
  // be refused for their own reason even though no pin is left.
  ASSERT_EQ(admin({"pin", ids[1]}).status, 0);
  ASSERT_EQ(admin({"pin", ids[2]}).status, 0);
  const Case refused[] = {
      {"a fourth pin", {"pin", ids[3]}, 1, "article \"p\" has 3 pinned comments already"},
      {"a reply", {"pin", reply_id}, 1, "only approved top-level comments can be pinned"},
      {"no such comment", {"pin", "999999"}, 1, "comment not found: 999999"},
      {"not an id", {"pin", "x1"}, 1, "invalid comment id"},
      {"two ids", {"pin", ids[3], ids[2]}, 2, "takes one id"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    AdminRun r = admin(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Frees one place, so the same pin of ids[3] that was refused above now succeeds.
  AdminRun unpinned = admin({"unpin", ids[2]});
  ASSERT_EQ(unpinned.status, 0) << unpinned.err;
  EXPECT_EQ(unpinned.out, "comment " + ids[2] + ": unpinned\n");
  EXPECT_EQ(admin({"pin", ids[3]}).status, 0);
  // ids[3] is the latest pin and also the newest comment; it stands ahead of ids[0] and ids[1],
  // which are still pinned.
  EXPECT_EQ(firstListed("p"), ids[3]);
  // The inner query sorts the ids before they are joined. ids[2] is gone after its unpin, and the
  // refused commands left no row.
  EXPECT_EQ(e2e::QueryScalar(server_.DbPath(),
                             "SELECT group_concat(comment_id, ',') FROM (SELECT comment_id FROM "
                             "comment_pins ORDER BY comment_id)"),
            ids[0] + "," + ids[1] + "," + ids[3]);
}

// Needs no server, hence a plain TEST: a path with no file must give an error that names it, not
// an empty list.
TEST(AdminCommentsNoFile, MissingDatabaseIsRefused) {
  AdminRun r = e2e::RunAdmin("/nonexistent/wrenfold.db", {"comments", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("database file not found: /nonexistent/wrenfold.db"), std::string::npos)
      << r.err;
}

}  // namespace
