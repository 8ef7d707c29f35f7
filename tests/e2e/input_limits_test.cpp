// Inputs that anyone can send and that would be stored with every row they touch: article
// post ids and comment parent ids. Over the bound: 400 with the binding's message, nothing
// written.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness.h"

namespace {

using e2e::Response;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string maxLine(const std::string& record, const std::string& field) {
  return R"({"error":"Key: ')" + record + "." + field + "' Error:Field validation for '" + field +
         R"(' failed on the 'max' tag"})";
}

class InputLimitsTest : public e2e::ServerTest {
 protected:
  std::string sql(const std::string& query) { return e2e::QueryScalar(server_.DbPath(), query); }
};

TEST_F(InputLimitsTest, ArticlePostIDsAreAtMost500Characters) {
  const std::string token = e2e::Register(server_, "writer").token;
  const std::string at_limit = repeat("é", 500);  // characters, not bytes
  const std::string over = at_limit + "x";
  const std::string huge(200000, 'p');

  Response like = server_.Post("/api/likes", "{\"post_id\":\"" + at_limit + "\"}");
  EXPECT_EQ(like.status, 200) << like.body.substr(0, 300);
  Response comment = server_.Post(
      "/api/comments", "{\"post_id\":\"" + at_limit + "\",\"content\":\"c\"}", e2e::Bearer(token));
  EXPECT_EQ(comment.status, 201) << comment.body.substr(0, 300);

  for (const std::string& post_id : {over, huge}) {
    SCOPED_TRACE(post_id.size());
    // A wrong answer would echo the whole post id; the first bytes show enough.
    Response r = server_.Post("/api/likes", "{\"post_id\":\"" + post_id + "\"}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.substr(0, 300), maxLine("LikeRequest", "PostID"));
    r = server_.Post("/api/comments", "{\"post_id\":\"" + post_id + "\",\"content\":\"c\"}",
                     e2e::Bearer(token));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.substr(0, 300), maxLine("CreateCommentRequest", "PostID"));
  }
  EXPECT_EQ(sql("SELECT COUNT(*) || ' ' || MAX(length(post_id)) FROM likes"), "1 500");
  EXPECT_EQ(sql("SELECT COUNT(*) || ' ' || MAX(length(post_id)) FROM like_counts"), "1 500");
  EXPECT_EQ(sql("SELECT COUNT(*) || ' ' || MAX(length(post_id)) FROM comments"), "1 500");
}

TEST_F(InputLimitsTest, ParentIDsBeyondTheStoredRangeAreATypeMismatch) {
  const std::string token = e2e::Register(server_, "writer").token;
  auto post = [&](const std::string& parent) {
    return server_.Post("/api/comments",
                        R"({"post_id":"p","parent_id":)" + parent + R"(,"content":"reply"})",
                        e2e::Bearer(token));
  };
  // The largest id SQLite keeps is stored exactly as sent.
  Response top = post("9223372036854775807");
  EXPECT_EQ(top.status, 201) << top.body;
  EXPECT_EQ(sql("SELECT parent_id FROM comments"), "9223372036854775807");

  for (const std::string parent : {"9223372036854775808", "18446744073709551615"}) {
    SCOPED_TRACE(parent);
    Response r = post(parent);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"json: cannot unmarshal number )" + parent +
                          R"( into field CreateCommentRequest.parent_id of type uint64"})");
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM comments"), "1");
}

}  // namespace
