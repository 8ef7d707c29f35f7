// An approval is bound to the text the administrator read: the status route takes the
// "updated_at" of that reading and refuses a comment edited since, and an edit that would be
// held as a new comment waits again.

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/models/time.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::Account;
using e2e::Response;

constexpr const char* kAdminPassword = "admin-pass-1";
constexpr const char* kChanged = "comment changed since it was read";

std::string links(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "http://spam.example/" + std::to_string(i) + " ";
  return out;
}

class Binding : public e2e::ServerTest {
 protected:
  virtual e2e::Env Extra() { return {{"COMMENT_MODERATION", "all"}}; }
  e2e::Env Environment() override {
    e2e::Env env = e2e::Server::DefaultEnv();
    env["ADMIN_PASSWORD"] = kAdminPassword;
    env["COMMENT_EDIT_MINUTES"] = "5";
    for (auto& [k, v] : Extra()) env[k] = v;
    return env;
  }
  void SetUp() override {
    e2e::ServerTest::SetUp();
    if (HasFatalFailure()) return;
    admin_ = e2e::Login(server_, "admin", kAdminPassword);
    alice_ = e2e::Register(server_, "alice");
  }

  // Creates a comment and returns its answer.
  Response create(const Account& who, const std::string& content) {
    Response r = server_.Post("/api/comments", R"({"post_id":"p","content":")" + content + "\"}",
                              e2e::Bearer(who.token));
    EXPECT_EQ(r.status, 201) << r.body;
    return r;
  }
  Response edit(const Account& who, const std::string& id, const std::string& content) {
    return server_.Do("PUT", "/api/comments/" + id, R"({"content":")" + content + "\"}",
                      e2e::Bearer(who.token));
  }
  // The moderator's reading of a comment: its "updated_at" in the pending list.
  std::string readQueue(const std::string& id) {
    Response r = server_.Get("/api/admin/comments?status=pending", e2e::Bearer(admin_.token));
    EXPECT_EQ(r.status, 200) << r.body;
    json::Value v = e2e::ParseJSON(r.body);
    for (const auto& c : e2e::Member(v, "data")->items) {
      if (e2e::Member(c, "id")->text == id) return e2e::Member(c, "updated_at")->text;
    }
    ADD_FAILURE() << "comment " << id << " is not in the queue: " << r.body;
    return "";
  }
  Response setStatus(const std::string& id, const std::string& body) {
    return server_.Do("PUT", "/api/admin/comments/" + id + "/status", body,
                      e2e::Bearer(admin_.token));
  }
  Response approveSeen(const std::string& id, const std::string& seen) {
    return setStatus(id, R"({"status":"approved","updated_at":")" + seen + "\"}");
  }
  std::string row(const std::string& id) {
    return e2e::QueryScalar(server_.DbPath(),
                            "SELECT status || '|' || content FROM comments WHERE id = " + id);
  }
  std::vector<std::string> listed() {
    Response r = server_.Get("/api/comments?post_id=p");
    std::vector<std::string> out;
    json::Value v = e2e::ParseJSON(r.body);
    for (const auto& c : e2e::Member(v, "data")->items) out.push_back(e2e::Member(c, "id")->text);
    return out;
  }

  Account admin_;
  Account alice_;
};

// The author swaps the clean text the moderator read for 50 links; the approval of the
// reading is refused and nothing is published. A fresh reading approves what it shows.
TEST_F(Binding, EditAfterTheModeratorReadIsNotApproved) {
  const std::string id = e2e::Text(create(alice_, "a clean remark").body, {"id"});
  const std::string seen = readQueue(id);
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(edit(alice_, id, links(50)).status, 200);

  for (const char* status : {"approved", "spam", "pending"}) {
    SCOPED_TRACE(status);
    Response r = setStatus(
        id, std::string(R"({"status":")") + status + R"(","updated_at":")" + seen + "\"}");
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.body, std::string(R"({"error":")") + kChanged + "\"}");
  }
  EXPECT_EQ(row(id), "pending|" + links(50));
  EXPECT_TRUE(listed().empty());

  const std::string fresh = readQueue(id);
  EXPECT_NE(fresh, seen);
  Response ok = setStatus(id, R"({"status":"spam","updated_at":")" + fresh + "\"}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(e2e::Text(ok.body, {"status"}), "spam");
  // A status change does not move updated_at: the same reading still decides.
  EXPECT_EQ(e2e::Text(ok.body, {"updated_at"}), fresh);
}

// Edit and approval race round after round; whichever commits first, the edited text never
// ends up approved (an approval that wins is undone by the edit, which is held under `all`;
// an edit that wins makes the approval answer 409).
TEST_F(Binding, ApprovalRacingAnEditNeverPublishesTheEdit) {
  constexpr int kRounds = 25;
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string id = e2e::Text(create(alice_, "clean " + std::to_string(round)).body, {"id"});
    const std::string seen = readQueue(id);
    int edit_status = 0;
    int approve_status = 0;
    std::thread editor([&] { edit_status = edit(alice_, id, links(50)).status; });
    std::thread moderator([&] { approve_status = approveSeen(id, seen).status; });
    editor.join();
    moderator.join();
    EXPECT_EQ(edit_status, 200);
    EXPECT_TRUE(approve_status == 200 || approve_status == 409) << approve_status;
    if (approve_status == 409) ++refused;
    EXPECT_EQ(row(id), "pending|" + links(50));
  }
  EXPECT_TRUE(listed().empty());
  std::cout << refused << " of " << kRounds << " approvals came after the edit\n";
}

// The reading may be sent in any offset; what is compared is the instant. Without the field
// the route behaves as it always did.
TEST_F(Binding, SeenTimeForms) {
  const std::string id = e2e::Text(create(alice_, "text").body, {"id"});
  const std::string seen = readQueue(id);
  const models::Time t = models::ParseStored(seen);
  const std::string east = models::FormatRFC3339(models::FromUnix(t.unix_seconds, t.nanos, 7200));
  models::Time earlier = t;
  earlier.nanos = t.nanos == 0 ? 1 : t.nanos - 1;
  const std::string off_by_one = models::FormatRFC3339(earlier);
  ASSERT_NE(east, seen);

  struct Case {
    std::string name, body;
    int status;
    std::string error;  // "" when 200
  };
  const Case cases[] = {
      {"not a time", R"({"status":"approved","updated_at":"yesterday"})", 400,
       "updated_at must be an RFC 3339 time"},
      {"a number", R"({"status":"approved","updated_at":5})", 400,
       "json: cannot unmarshal number into field CommentStatusRequest.updated_at of type string"},
      {"one nanosecond off", R"({"status":"approved","updated_at":")" + off_by_one + "\"}", 409,
       kChanged},
      {"the zero time", R"({"status":"approved","updated_at":"0001-01-01T00:00:00Z"})", 409,
       kChanged},
      {"unknown status first", R"({"status":"gone","updated_at":")" + off_by_one + "\"}", 400,
       "status must be approved, pending or spam"},
      {"same instant at +02:00", R"({"status":"spam","updated_at":")" + east + "\"}", 200, ""},
      {"as read", R"({"status":"pending","updated_at":")" + seen + "\"}", 200, ""},
      {"empty", R"({"status":"spam","updated_at":""})", 200, ""},
      {"null", R"({"status":"pending","updated_at":null})", 200, ""},
      {"absent", R"({"status":"spam"})", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = setStatus(id, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(e2e::Text(r.body, {"error"}), c.error);
    }
  }
  EXPECT_EQ(row(id), "spam|text");

  // A deleted or unknown comment stays 404, whatever the reading.
  ASSERT_EQ(server_.Do("DELETE", "/api/comments/" + id, {}, e2e::Bearer(alice_.token)).status, 200);
  EXPECT_EQ(approveSeen(id, seen).status, 404);
  EXPECT_EQ(approveSeen("999", seen).status, 404);
}

// Under `all` any edit by a non-administrator waits again, whatever it holds; spam stays spam
// and an administrator's own comment stays approved.
TEST_F(Binding, EveryEditUnderAllWaitsAgain) {
  const std::string clean = e2e::Text(create(alice_, "clean").body, {"id"});
  const std::string spammy = e2e::Text(create(alice_, "soon links").body, {"id"});
  const std::string spam = e2e::Text(create(alice_, "junk").body, {"id"});
  const std::string own = e2e::Text(create(admin_, "the blogger").body, {"id"});
  ASSERT_EQ(approveSeen(clean, readQueue(clean)).status, 200);
  ASSERT_EQ(approveSeen(spammy, readQueue(spammy)).status, 200);
  ASSERT_EQ(setStatus(spam, R"({"status":"spam"})").status, 200);

  struct Case {
    Account who;
    std::string id, content, status;
  };
  const Case cases[] = {
      {alice_, clean, "still clean, a typo fixed", "pending"},
      {alice_, spammy, links(50), "pending"},
      {alice_, spam, "now harmless", "spam"},
      {admin_, own, "the blogger, edited " + links(3), "approved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Response r = edit(c.who, c.id, c.content);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(e2e::Text(r.body, {"status"}), c.status);
    EXPECT_EQ(row(c.id), c.status + "|" + c.content);
  }
  EXPECT_EQ(listed(), std::vector<std::string>{own});
}

// With only the link limit, a held comment edited down to a harmless text keeps waiting, and
// the approval of the text read is what binds: the unseen edit is not published.
class BindingLinks : public Binding {
  e2e::Env Extra() override { return {{"COMMENT_HOLD_LINKS", "1"}}; }
};

TEST_F(BindingLinks, HeldCommentEditedAfterTheReadIsNotApproved) {
  const std::string id =
      e2e::Text(create(alice_, "two links http://a.example http://b.example").body, {"id"});
  const std::string seen = readQueue(id);
  Response edited = edit(alice_, id, "an unseen text");
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(e2e::Text(edited.body, {"status"}), "pending");
  Response r = approveSeen(id, seen);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(row(id), "pending|an unseen text");

  // An approved comment edited within the limit stays approved; over it, it waits.
  const std::string ok = e2e::Text(create(alice_, "fine").body, {"id"});
  Response within = edit(alice_, ok, "fine, see http://a.example");
  EXPECT_EQ(e2e::Text(within.body, {"status"}), "approved") << within.body;
  Response over = edit(alice_, ok, links(2));
  EXPECT_EQ(e2e::Text(over.body, {"status"}), "pending") << over.body;
}

// Under `first` the trust of an edit rests on another approved comment: an author whose one
// approved comment is edited waits again, one with a second approved comment does not.
class BindingFirst : public Binding {
  e2e::Env Extra() override { return {{"COMMENT_MODERATION", "first"}}; }
};

TEST_F(BindingFirst, EditOfTheCommentThatEarnedTrustWaitsAgain) {
  const std::string first = e2e::Text(create(alice_, "hello").body, {"id"});
  ASSERT_EQ(approveSeen(first, readQueue(first)).status, 200);
  Response r = edit(alice_, first, links(50));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::Text(r.body, {"status"}), "pending");
  EXPECT_TRUE(listed().empty());

  ASSERT_EQ(approveSeen(first, readQueue(first)).status, 200);
  Response second = create(alice_, "trusted now");
  ASSERT_EQ(e2e::Text(second.body, {"status"}), "approved");
  r = edit(alice_, first, "hello again");
  EXPECT_EQ(e2e::Text(r.body, {"status"}), "approved") << r.body;
}

}  // namespace
