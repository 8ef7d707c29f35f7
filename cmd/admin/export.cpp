// export: every record as JSON lines on standard output, read in one read transaction.

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "cmd/admin/admin.h"
#include "cmd/admin/moved_tables.h"
#include "internal/database/schema.h"
#include "internal/json/writer.h"

namespace admin {

namespace {

using database::Row;

// One value in JSON as stored: integers and reals as numbers, text as strings.
Result appendValue(json::Writer& w, const Row& row, int col, std::string_view table) {
  switch (row.KindAt(col)) {
    case Row::Kind::Null:
      w.Null();
      return {};
    case Row::Kind::Integer:
      w.Int(row.Int(col));
      return {};
    case Row::Kind::Real: {
      std::string text = fmt::format("{}", row.Real(col));
      if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
      if (text.find_first_of("ni") != std::string::npos) {  // inf, nan
        return std::unexpected(fmt::format("{}.{} holds {}, which JSON cannot carry", table,
                                           row.ColumnName(col), text));
      }
      w.Raw(text);
      return {};
    }
    case Row::Kind::Text: {
      const std::string text = row.Text(col);
      if (!validUtf8(text)) {
        return std::unexpected(
            fmt::format("{}.{} holds text that is not UTF-8", table, row.ColumnName(col)));
      }
      w.String(text);
      return {};
    }
    case Row::Kind::Blob:
      break;
  }
  return std::unexpected(fmt::format("{}.{} holds a blob", table, row.ColumnName(col)));
}

Result writeOut(std::string_view line) {
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) {
    return std::unexpected(
        fmt::format("cannot write to standard output: {}", std::strerror(errno)));
  }
  return {};
}

Result exportTable(database::Session& db, std::string_view table, std::string_view order,
                   const std::function<void()>& row_written) {
  // The first failure ends the output; the remaining rows are stepped over unread.
  std::optional<std::string> failure;
  auto ok = db.Query(fmt::format("SELECT * FROM {} ORDER BY {}", quoteIdent(table), order), {},
                     [&](const Row& row) {
                       if (failure) return;
                       json::Writer w;
                       w.BeginObject().Key("table").String(table).Key("row").BeginObject();
                       const int cols = row.ColumnCount();
                       for (int c = 0; c < cols; ++c) {
                         w.Key(row.ColumnName(c));
                         if (auto value = appendValue(w, row, c, table); !value) {
                           failure = value.error();
                           return;
                         }
                       }
                       w.EndObject().EndObject();
                       std::string line = w.Take();
                       line += '\n';
                       if (auto written = writeOut(line); !written) {
                         failure = written.error();
                         return;
                       }
                       row_written();
                     });
  if (failure) return std::unexpected(*failure);
  if (!ok) return std::unexpected(ok.error().message);
  return {};
}

}  // namespace

// The whole export is read in one read transaction, so it is one state of the database.
// sqlite_sequence comes last: it keeps ids from being reused after an import.
Result cmdExport() {
  auto db = openExisting(dbPath(), "export: ");
  if (!db) return std::unexpected(db.error());
  database::Session session(**db);
  const database::ReadTransaction read(session);
  const std::vector<std::string_view> tables = database::TableNames();
  for (std::string_view table : tables) {
    auto exists = tableExists(session, table);
    if (!exists) return std::unexpected("export: " + exists.error());
    if (!*exists) {
      return std::unexpected(fmt::format(
          "export: table {} is missing (start the server once to create the schema)", table));
    }
  }
  // The total is counted only for a progress line, in the same read transaction.
  // Rows written to the terminal itself would be torn by the progress line.
  Progress progress("export", ::isatty(STDOUT_FILENO) == 1);
  int64_t total = 0, done = 0;
  if (progress.enabled()) {
    std::vector<std::string_view> counted = tables;
    for (const MovedTable& moved : MovedTables()) {
      if (auto exists = tableExists(session, moved.name); exists && *exists)
        counted.push_back(moved.name);
    }
    for (std::string_view table : counted) {
      // A failed count only leaves the total short.
      (void)session.Query(fmt::format("SELECT count(*) FROM {}", quoteIdent(table)), {},
                          [&](const Row& row) { total += row.Int(0); });
    }
  }
  auto state = [&] { return fmt::format("{} of {} rows", done, total); };
  auto row_written = [&] {
    ++done;
    progress.Update(state);
  };
  for (std::string_view table : tables) {
    if (auto ok = exportTable(session, table, "rowid", row_written); !ok)
      return std::unexpected("export: " + ok.error());
  }
  // The server's other tables that a move carries, where the server made them.
  for (const MovedTable& moved : MovedTables()) {
    const std::string_view table = moved.name;
    auto exists = tableExists(session, table);
    if (!exists) return std::unexpected("export: " + exists.error());
    if (!*exists) continue;
    if (auto ok = exportTable(session, table, "rowid", row_written); !ok)
      return std::unexpected("export: " + ok.error());
  }
  auto seq = tableExists(session, kSequenceTable);
  if (seq && *seq) {
    if (auto ok = exportTable(session, kSequenceTable, "name", [] {}); !ok)
      return std::unexpected("export: " + ok.error());
  }
  if (std::fflush(stdout) != 0)
    return std::unexpected(
        fmt::format("export: cannot write to standard output: {}", std::strerror(errno)));
  progress.Finish(state());
  return {};
}

}  // namespace admin
