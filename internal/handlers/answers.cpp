/*
 * Shared steps of the route handlers: finding the caller, turning a page into a row offset, and
 * writing list answers and look-up failures.
 */
#include "internal/handlers/answers.h"

#include <limits>

namespace handlers {

const http::Principal& CallerOf(const http::Context& ctx) {
  // Static, so the returned reference stays valid after the call when the context has no caller.
  static const http::Principal kAnonymous;
  const http::Principal* caller = ctx.Caller();
  return caller ? *caller : kAnonymous;
}

int64_t PageOffset(const binding::Pagination& page) {
  // Dividing first keeps the product below from overflowing; page 3 of size 20 gives 2 * 20 = 40.
  // page_size must not be zero.
  const int64_t max_page = std::numeric_limits<int64_t>::max() / page.page_size;
  return page.page - 1 > max_page ? std::numeric_limits<int64_t>::max()
                                  : (page.page - 1) * page.page_size;
}

void AnswerList(http::Context& ctx, const binding::Pagination& page,
                const std::function<void(json::Writer&)>& write_items) {
  json::Writer w;
  w.BeginObject().Key("data").BeginArray();
  write_items(w);
  w.EndArray();
  w.Key("pagination")
      .BeginObject()
      .Key("page")
      .Int(page.page)
      .Key("page_size")
      .Int(page.page_size)
      .Key("total")
      .Int(page.total)
      .Key("total_page")
      .Int(page.TotalPage())
      .EndObject();
  w.EndObject();
  ctx.JSON(200, w.Take());
}

void AnswerLookupFailure(http::Context& ctx, const database::DbError& error, int not_found_status,
                         std::string_view not_found_message) {
  if (error.IsNotFound()) {
    ctx.Error(not_found_status, not_found_message);
  } else {
    ctx.Error(500, "database error");
  }
}

}  // namespace handlers
