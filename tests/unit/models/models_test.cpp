/*
 * Compares the JSON text of each model with an exact expected string, which fixes field order,
 * null handling and the fields that are left out. Sample records are built once, with hidden
 * fields filled in so that a leak would show, and each table row writes one of them through
 * json(). Expected strings are put together from shared pieces for the user, the timestamp and the
 * start of a comment. Rows for Audience::Public expect the same text with the e-mail addresses
 * emptied.
 */
#include "internal/models/models.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/json/writer.h"

namespace {

using namespace models;

// What a comment or micro post holds as its author when none was set: the object is still written,
// with zero times and empty strings.
constexpr char kZeroUser[] =
    R"({"id":0,"created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z",)"
    R"("username":"","email":"","nickname":"","avatar":"","role":"","bio":""})";

// 2024-05-01 09:30:15.25 at +08:00.
const Time kT = FromUnix(1714527015, 250000000, 8 * 3600);
// 1714527015 is 01:30:15 UTC, and the offset of 8 * 3600 seconds moves it to 09:30:15. The
// 250000000 nanoseconds are written as ".25", without trailing zeros.
constexpr char kTJson[] = "2024-05-01T09:30:15.25+08:00";

// Fills every field the tests care about, including Password and DeletedAt, which must not appear
// in any output.
User sampleUser() {
  User u;
  u.ID = 7;
  u.CreatedAt = kT;
  u.UpdatedAt = kT;
  u.DeletedAt = kT;
  u.Username = "alice";
  u.Email = "alice@example.com";
  u.Password = "$2a$10$hash";
  u.Nickname = "Al";
  u.Avatar = "a.png";
  u.Role = "user";
  u.Bio = "hi";
  return u;
}

// Uses a new writer for each call, so nothing carries over from one row to the next.
std::string json(const std::function<void(json::Writer&)>& write) {
  json::Writer w;
  write(w);
  return w.Take();
}

TEST(Models, JSONFormsFollowTableOrderAndOmitUnwrittenFields) {
  const std::string user_json =
      std::string(R"({"id":7,"created_at":")") + kTJson + R"(","updated_at":")" + kTJson +
      R"(","username":"alice","email":"alice@example.com","nickname":"Al","avatar":"a.png",)"
      R"("role":"user","bio":"hi"})";

  Comment top;
  top.ID = 1;
  top.CreatedAt = kT;
  top.UpdatedAt = kT;
  top.DeletedAt = kT;
  top.PostID = "p1";
  top.UserID = 7;
  top.Content = "first";
  top.Status = "approved";
  // Copies are taken in stages: the reply inherits the times, post and status of top, and only
  // then gets its own id, parent and author. top itself never gets replies, so it also serves as
  // the row without a "replies" key.
  Comment reply = top;
  reply.ID = 2;
  reply.ParentID = 1;
  reply.Content = "re";
  reply.Author = sampleUser();
  Comment with_reply = top;
  with_reply.Replies = {reply};

  Like anonymous;
  anonymous.ID = 3;
  anonymous.CreatedAt = kT;
  anonymous.PostID = "p1";
  // Filled in although the expected JSON has no such key, which shows that the hash is kept out.
  anonymous.IPHash = "abcdef";
  Like by_user = anonymous;
  // The only difference from the anonymous like, whose unset user is written as null.
  by_user.UserID = 9;

  MicroPost micro;
  micro.ID = 4;
  micro.CreatedAt = kT;
  micro.UpdatedAt = kT;
  micro.UserID = 7;
  micro.Content = "hello";
  // The list is stored as JSON text and written as a string, so its quotes appear escaped in the
  // output instead of forming a nested array.
  micro.Images = R"(["a.png"])";
  micro.Tags = "[]";
  micro.IsPublic = false;
  micro.Author = sampleUser();

  PostMeta meta;
  meta.ID = 5;
  meta.PostID = "p1";
  meta.ViewCount = 10;
  meta.LikeCount = -1;

  MicroPostLike micro_like;
  micro_like.ID = 6;
  micro_like.MicroPostID = 4;
  micro_like.UserID = 7;

  std::string public_user_json = user_json;
  public_user_json.replace(public_user_json.find("alice@example.com"), 17, "");
  // Has one author on the comment and another inside the reply, so the public row checks both
  // levels.
  Comment public_top = with_reply;
  public_top.Author = sampleUser();

  // Ends with a comma after post_id, so every use must go on with user_id.
  const std::string comment_head = std::string(R"({"id":1,"created_at":")") + kTJson +
                                   R"(","updated_at":")" + kTJson + R"(","post_id":"p1",)";
  struct Case {
    const char* name;
    // Most of these lambdas hold the records above by reference and run inside the loop below, so
    // the records must not change after the table is built.
    std::function<void(json::Writer&)> write;
    std::string want;
  };
  const Case cases[] = {
      {"user without password or deleted_at", [](json::Writer& w) { sampleUser().WriteJSON(w); },
       user_json},
      {"zero user", [](json::Writer& w) { User{}.WriteJSON(w); }, kZeroUser},
      {"top-level comment: null parent, zero author, no replies",
       [&](json::Writer& w) { top.WriteJSON(w); },
       comment_head + R"("user_id":7,"parent_id":null,"content":"first","status":"approved",)" +
           R"("user":)" + kZeroUser + "}"},
      {"comment with a reply and its author", [&](json::Writer& w) { with_reply.WriteJSON(w); },
       comment_head + R"("user_id":7,"parent_id":null,"content":"first","status":"approved",)" +
           R"("user":)" + kZeroUser + R"(,"replies":[{"id":2,"created_at":")" + kTJson +
           R"(","updated_at":")" + kTJson + R"(","post_id":"p1","user_id":7,"parent_id":1,)" +
           R"("content":"re","status":"approved","user":)" + user_json + "}]}"},
      {"anonymous like", [&](json::Writer& w) { anonymous.WriteJSON(w); },
       std::string(R"({"id":3,"created_at":")") + kTJson + R"(","post_id":"p1","user_id":null})"},
      {"user like", [&](json::Writer& w) { by_user.WriteJSON(w); },
       std::string(R"({"id":3,"created_at":")") + kTJson + R"(","post_id":"p1","user_id":9})"},
      {"like count",
       [](json::Writer& w) {
         LikeCount{"p1", 3}.WriteJSON(w);
       },
       R"({"post_id":"p1","count":3})"},
      {"post meta with zero times", [&](json::Writer& w) { meta.WriteJSON(w); },
       R"({"id":5,"post_id":"p1","view_count":10,"like_count":-1,)"
       R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})"},
      {"micro post: lists as strings, false flag, author",
       [&](json::Writer& w) { micro.WriteJSON(w); },
       std::string(R"({"id":4,"created_at":")") + kTJson + R"(","updated_at":")" + kTJson +
           R"(","user_id":7,"content":"hello","images":"[\"a.png\"]","tags":"[]",)" +
           R"("is_public":false,"user":)" + user_json + "}"},
      {"micro post fields extend an object",
       [&](json::Writer& w) {
         // WriteFields writes the keys without braces. The caller opens and closes the object and
         // can add keys of its own after them, here like_count.
         w.BeginObject();
         micro.WriteFields(w);
         w.Key("like_count").Int(2);
         w.EndObject();
       },
       std::string(R"({"id":4,"created_at":")") + kTJson + R"(","updated_at":")" + kTJson +
           R"(","user_id":7,"content":"hello","images":"[\"a.png\"]","tags":"[]",)" +
           R"("is_public":false,"user":)" + user_json + R"(,"like_count":2})"},
      {"micro post like", [&](json::Writer& w) { micro_like.WriteJSON(w); },
       R"({"id":6,"created_at":"0001-01-01T00:00:00Z","micro_post_id":4,"user_id":7})"},
      {"public user: empty email",
       [](json::Writer& w) { sampleUser().WriteJSON(w, Audience::Public); }, public_user_json},
      {"public comment: every author's email empty, replies included",
       [&](json::Writer& w) { public_top.WriteJSON(w, Audience::Public); },
       comment_head + R"("user_id":7,"parent_id":null,"content":"first","status":"approved",)" +
           R"("user":)" + public_user_json + R"(,"replies":[{"id":2,"created_at":")" + kTJson +
           R"(","updated_at":")" + kTJson + R"(","post_id":"p1","user_id":7,"parent_id":1,)" +
           R"("content":"re","status":"approved","user":)" + public_user_json + "}]}"},
      {"public micro post: author's email empty",
       [&](json::Writer& w) { micro.WriteJSON(w, Audience::Public); },
       std::string(R"({"id":4,"created_at":")") + kTJson + R"(","updated_at":")" + kTJson +
           R"(","user_id":7,"content":"hello","images":"[\"a.png\"]","tags":"[]",)" +
           R"("is_public":false,"user":)" + public_user_json + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json(c.write), c.want);
  }
}

// A record's times are written each from its own value, also when neighbours are equal.
TEST(Models, EachTimeIsWrittenFromItsOwnValue) {
  // One second after the instant of kT but with offset 0, so the text ends in "Z" and shows
  // another hour.
  const Time t2 = FromUnix(1714527016, 0, 0);
  User u;
  u.CreatedAt = kT;
  u.UpdatedAt = t2;
  Comment c;
  c.ID = 1;
  c.CreatedAt = t2;
  c.UpdatedAt = Time{};
  c.Author = u;
  // The times come out in the order t2, zero, kT, t2. Each differs from the one before it, so text
  // reused from the previous time would show up.
  EXPECT_EQ(json([&](json::Writer& w) { c.WriteJSON(w, Audience::Public); }),
            std::string(R"({"id":1,"created_at":"2024-05-01T01:30:16Z",)") +
                R"("updated_at":"0001-01-01T00:00:00Z","post_id":"","user_id":0,)" +
                R"("parent_id":null,"content":"","status":"","user":{"id":0,"created_at":")" +
                kTJson + R"(","updated_at":"2024-05-01T01:30:16Z","username":"","email":"",)" +
                R"("nickname":"","avatar":"","role":"","bio":""}})");
}

}  // namespace
