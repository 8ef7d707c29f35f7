// Compiled by tests/build/discard_check.sh, never linked: with DROP defined, one fallible call's
// result is dropped, which must not compile; without it, the same calls compile.
#include "internal/database/comments.h"
#include "internal/database/likes.h"
#include "internal/utils/result.h"

namespace {

utils::Result<int> Parse(int x) {
  if (x < 0) return std::unexpected(utils::Error::Invalid("negative"));
  return x;
}

}  // namespace

int UseThem(database::Session& session) {
#if defined(DROP_LOCAL)
  Parse(1);
#elif defined(DROP_DATA_LAYER)
  database::DeleteComment(session, 1);
#elif defined(DROP_EXPECTED)
  database::ToggleLike(session, "post", "hash", false);
#endif
  const auto parsed = Parse(2);
  const auto deleted = database::DeleteComment(session, 1);
  return (parsed ? *parsed : 0) + (deleted ? 1 : 0);
}
