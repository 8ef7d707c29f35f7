#include "internal/database/result_cache.h"

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <variant>

#include "internal/database/connection.h"
#include "internal/database/statement_log.h"

namespace database {

std::string resultKey(std::string_view sql, const Args& args) {
  std::string key(sql);
  key += '\0';
  const auto appendInt = [&](char tag, uint64_t v) {
    key += tag;
    key.append(reinterpret_cast<const char*>(&v), sizeof v);
  };
  const auto appendText = [&](char tag, std::string_view text) {
    appendInt(tag, text.size());
    key.append(text);
  };
  for (const Arg& arg : args) {
    struct Visitor {
      const decltype(appendInt)& int_;
      const decltype(appendText)& text_;
      void operator()(std::nullptr_t) const { int_('n', 0); }
      void operator()(int64_t v) const { int_('i', static_cast<uint64_t>(v)); }
      void operator()(uint64_t v) const { int_('u', v); }
      void operator()(bool v) const { int_('b', v ? 1 : 0); }
      void operator()(const std::string& v) const { text_('s', v); }
      void operator()(const models::Time& v) const {
        char text[models::kMaxTimeText];
        text_('t', std::string_view(text, models::FormatStoredTo(v, text)));
      }
      void operator()(const Redacted& v) const { text_('r', v.value); }
      void operator()(double v) const {
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        int_('d', bits);
      }
    };
    std::visit(Visitor{appendInt, appendText}, arg);
  }
  return key;
}

namespace {

// The connection's kept results, emptied unless they were read under the file's current data
// version and commit count; null when the version cannot be read on this connection.
utils::Result<ResultCache*> checkedCache(Connection& conn,
                                         std::chrono::steady_clock::time_point start,
                                         std::string_view sql, const Args& args,
                                         const std::source_location& loc) {
  Handle::Impl& impl = *conn.owner();
  auto version = conn.DataVersion();
  if (!version) {
    // The statement's first step would have failed the same way (the file is locked or
    // unreadable); logged as that failure.
    logStatement(impl, std::chrono::steady_clock::now() - start, slowThreshold(impl), 0, sql, args,
                 &version.error(), loc);
    return std::unexpected(version.error());
  }
  if (!*version) return nullptr;
  ResultCache& cache = conn.Results();
  cache.Check(**version, commitCount(impl));
  return &cache;
}

}  // namespace

// A Query answered from the connection's kept results when the file is unchanged since they
// were read, else run and kept (see "Result cache").
utils::Result<Outcome> runCached(Connection& conn, std::string_view sql, const Args& args,
                                 const RowFunc& on_row, const std::source_location& loc) {
  const Connection::InUse in_use(conn);
  Handle::Impl& impl = *conn.owner();
  const auto start = std::chrono::steady_clock::now();
  auto checked = checkedCache(conn, start, sql, args, loc);
  if (!checked) return std::unexpected(checked.error());
  if (*checked == nullptr) return run(conn, sql, args, &on_row, Mode::Query, loc);
  ResultCache& cache = **checked;
  std::string key = resultKey(sql, args);
  if (const KeptResult* kept = cache.Find(key)) {
    kept->Replay(on_row);
    logStatement(impl, std::chrono::steady_clock::now() - start, slowThreshold(impl), kept->Rows(),
                 sql, args, nullptr, loc);
    Outcome out;
    out.rows = kept->Rows();
    return out;
  }
  KeptResult fill;
  auto out = run(conn, sql, args, &on_row, Mode::Query, loc, &fill);
  if (out && fill.Complete()) {
    fill.Trim();
    cache.Keep(std::move(key), std::move(fill));
  }
  return out;
}

// The counting of QueryCounted: consecutive rows of one group (the usual case when the
// statement reads an index in the group's order) cost one comparison each.
utils::Result<bool> runCounted(Connection& conn, std::string_view sql, const Args& args,
                               const GroupFunc& group, const GroupCountFunc& on_group,
                               const std::source_location& loc) {
  const Connection::InUse in_use(conn);
  Handle::Impl& impl = *conn.owner();
  const auto start = std::chrono::steady_clock::now();
  auto checked = checkedCache(conn, start, sql, args, loc);
  if (!checked) return std::unexpected(checked.error());
  ResultCache* cache = *checked;
  std::string key;
  if (cache != nullptr) {
    // Tagged: never the key of a QueryCached statement of the same text.
    key = "counted\n" + resultKey(sql, args);
    if (const KeptResult* kept = cache->Find(key)) {
      if (!kept->Uncounted()) {
        for (int64_t r = 0; r < kept->Rows(); ++r) {
          on_group(kept->Text(r, 0).value_or(""), kept->Int(r, 1));
        }
      }
      logStatement(impl, std::chrono::steady_clock::now() - start, slowThreshold(impl),
                   kept->StatementRows(), sql, args, nullptr, loc);
      return !kept->Uncounted();
    }
  }

  std::map<std::string, int64_t> counts;
  std::string row_key;
  std::string last_key;
  int64_t* last_count = nullptr;
  bool counted = true;
  const RowFunc each = [&](const Row& row) {
    if (!counted) return;
    if (!group(row, row_key)) {
      counted = false;
      return;
    }
    if (last_count == nullptr || row_key != last_key) {
      last_key = row_key;
      last_count = &counts[row_key];
    }
    ++*last_count;
  };
  auto out = run(conn, sql, args, &each, Mode::Query, loc);
  if (!out) return std::unexpected(out.error());
  if (cache != nullptr) {
    KeptResult fill;
    if (counted) {
      for (const auto& [k, n] : counts) fill.AddGroup(k, n);
    } else {
      fill.MarkUncounted();
    }
    fill.SetStatementRows(out->rows);
    if (fill.Complete()) {
      fill.Trim();
      cache->Keep(std::move(key), std::move(fill));
    }
  }
  if (!counted) return false;
  for (const auto& [k, n] : counts) on_group(k, n);
  return true;
}

}  // namespace database
