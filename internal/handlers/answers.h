#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/binding/params.h"
#include "internal/database/db.h"
#include "internal/http/context.h"
#include "internal/json/writer.h"

namespace handlers {

// The caller of a route behind the auth step; without the step an anonymous caller (id 0,
// no role), which no owner or administrator check lets through.
const http::Principal& CallerOf(const http::Context& ctx);

// Rows to skip for a page; pages past any possible row simply come back empty.
int64_t PageOffset(const binding::Pagination& page);

// 200 with {"data":[...],"pagination":{"page","page_size","total","total_page"}}; the array's
// elements are written by `write_items`.
void AnswerList(http::Context& ctx, const binding::Pagination& page,
                const std::function<void(json::Writer&)>& write_items);

// The answer to a failed look-up of one record: `not_found_status` with `not_found_message`
// when nothing matched, 500 "database error" for any other failure.
void AnswerLookupFailure(http::Context& ctx, const database::DbError& error, int not_found_status,
                         std::string_view not_found_message);

}  // namespace handlers
