#pragma once

// Shared steps of the micro-post end-to-end tests.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/json/writer.h"
#include "tests/e2e/harness.h"

namespace e2e {

inline Response PostMicro(const Server& s, const std::string& token, const std::string& body) {
  return s.Post("/api/micros", body, Bearer(token));
}

// Publishes a micro-post and returns its id; fails the test when it is refused.
inline uint64_t Publish(const Server& s, const std::string& token, const std::string& content,
                        bool is_public = true) {
  std::string body = "{\"content\":";
  json::AppendString(body, content);
  body += is_public ? ",\"is_public\":true}" : ",\"is_public\":false}";
  Response r = PostMicro(s, token, body);
  EXPECT_EQ(r.status, 201) << r.body;
  if (r.status != 201) return 0;
  return std::stoull(Text(r.body, {"id"}));
}

// Keys of a JSON object in document order.
inline std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, m] : v.members) keys.push_back(k);
  return keys;
}

inline const std::vector<std::string>& MicroPostKeys() {
  static const std::vector<std::string> keys = {"id",      "created_at", "updated_at",
                                                "user_id", "content",    "images",
                                                "tags",    "is_public",  "user"};
  return keys;
}

inline std::vector<std::string> MicroResponseKeys() {
  std::vector<std::string> keys = MicroPostKeys();
  keys.push_back("like_count");
  keys.push_back("is_liked");
  return keys;
}

// Ids of the "data" entries of a feed answer, in order.
inline std::vector<uint64_t> FeedIDs(const std::string& body) {
  std::vector<uint64_t> ids;
  json::Value v = ParseJSON(body);
  const json::Value* data = Member(v, "data");
  if (!data) return ids;
  for (const auto& item : data->items) ids.push_back(std::stoull(Member(item, "id")->text));
  return ids;
}

inline std::string ErrorBody(const std::string& message) { return json::ErrorEnvelope(message); }

}  // namespace e2e
