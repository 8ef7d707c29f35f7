#pragma once

// Private to the data layer: the kept results of a connection's QueryCached statements.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/db.h"

namespace database {

// ---- Result cache ----
//
// A connection keeps the rows of its recent QueryCached statements (the feed's exact totals,
// the heatmap, the top authors: aggregates over many rows with small answers), keyed by the
// statement text and its bound values, and answers a repeated statement from them while the
// file is known to be unchanged. Why that is exact:
// - The file has a rollback journal: while a connection holds its shared lock (a request's
//   read transaction holds it from its first read to its end), no commit by anyone can
//   complete, so what it reads is stable.
// - PRAGMA data_version on the connection changes whenever any other connection, of this
//   process or another (the admin tool, sqlite3), committed since the connection last looked:
//   SQLite sees it in the file's change counter, as it does to drop its own page cache.
// - It does not change for the connection's own commits. Those are counted by the handle's
//   commit count (Impl::commits), raised once each commit of a write transaction on one of
//   its connections has ended (Connection::Control; a writing statement outside a
//   transaction in run()), never before: a count raised early would let a reader take the
//   new count with the old file, while one raised late only makes a reader keep new rows
//   under the old count, which the raise then discards. A rollback changes nothing.
// Every look-up reads the version, then the count, before its statement runs; within a read
// transaction the version read is what takes the shared lock. The cache is emptied when
// either differs from the pair its entries were read under, so a kept answer is the answer
// the statement gives on the file as it is at the look-up. Answers, stored data and log
// entries are the same as without the cache (only times differ), so it needs no setting.
// Only successful statements are kept, each of at most kMaxKeptBytes, at most
// kMaxKeptResults and kMaxKeptBytesPerConnection per connection, oldest out first: keys hold
// client-chosen values. Only these SELECTs use it, so schema changes (commits, counted) and
// attached files do not matter. The version read is not a statement-log entry (as BEGIN and
// COMMIT are not); a kept answer is logged as its statement, with its rows and the time the
// look-up took.

constexpr size_t kMaxKeptResults = 32;
// A day of the heatmap takes about 60 bytes: three years of days fit.
constexpr size_t kMaxKeptBytes = 96 * 1024;
constexpr size_t kMaxKeptBytesPerConnection = 256 * 1024;

// The rows of one statement, each value kept as what the Row accessors can read of it: NULL
// or not, its integer form and its text form, each taken by SQLite's own conversions from
// a copy of the value when it was read. So a kept row reads exactly as the statement's did.
class KeptResult {
 public:
  // Copies the statement's current row; past kMaxKeptBytes the result is given up.
  void Add(sqlite3_stmt* stmt) {
    if (!complete_) return;
    const int columns = sqlite3_column_count(stmt);
    if (rows_ == 0) columns_ = columns;
    for (int i = 0; i < columns; ++i) {
      sqlite3_value* v = sqlite3_value_dup(sqlite3_column_value(stmt, i));
      if (v == nullptr) return giveUp();
      Value kept;
      kept.null = sqlite3_value_type(v) == SQLITE_NULL;
      kept.integer = sqlite3_value_int64(v);
      kept.offset = text_.size();
      if (const unsigned char* text = sqlite3_value_text(v); text != nullptr) {
        kept.has_text = true;
        text_.append(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_value_bytes(v)));
      }
      kept.size = text_.size() - kept.offset;
      sqlite3_value_free(v);
      values_.push_back(kept);
    }
    ++rows_;
    if (Bytes() > kMaxKeptBytes) giveUp();
  }
  // A group of QueryCounted's answer: its key and its count, as a row of two columns read
  // only by that look-up's replay (the key as text, the count as integer).
  void AddGroup(std::string_view key, int64_t count) {
    if (!complete_) return;
    columns_ = 2;
    Value k;
    k.offset = text_.size();
    k.has_text = true;
    text_.append(key);
    k.size = key.size();
    values_.push_back(k);
    Value n;
    n.integer = count;
    n.offset = text_.size();
    values_.push_back(n);
    ++rows_;
    if (Bytes() > kMaxKeptBytes) giveUp();
  }
  // A QueryCounted look-up that could not count its rows keeps only that, so that its repeats
  // go to the grouped statement at once.
  void MarkUncounted() { uncounted_ = true; }
  bool Uncounted() const { return uncounted_; }
  // The rows the statement gave, for its log entry: a counted look-up keeps fewer.
  void SetStatementRows(int64_t rows) { statement_rows_ = rows; }
  int64_t StatementRows() const { return statement_rows_ >= 0 ? statement_rows_ : rows_; }

  bool Complete() const { return complete_; }
  int64_t Rows() const { return rows_; }
  size_t Bytes() const { return values_.size() * sizeof(Value) + text_.size(); }
  // Gives back what the vectors hold beyond the rows, before the result is kept.
  void Trim() {
    values_.shrink_to_fit();
    text_.shrink_to_fit();
  }
  void Replay(const RowFunc& on_row) const {
    if (!on_row) return;
    for (int64_t r = 0; r < rows_; ++r) on_row(Row::Kept(this, r));
  }

  // A column of a row; out of range reads as NULL, as a statement's column does.
  bool IsNull(int64_t row, int col) const {
    const Value* v = at(row, col);
    return v == nullptr || v->null;
  }
  int64_t Int(int64_t row, int col) const {
    const Value* v = at(row, col);
    return v == nullptr ? 0 : v->integer;
  }
  // Nothing where SQLite's text of the value is a null pointer (a NULL).
  std::optional<std::string_view> Text(int64_t row, int col) const {
    const Value* v = at(row, col);
    if (v == nullptr || !v->has_text) return std::nullopt;
    return std::string_view(text_).substr(v->offset, v->size);
  }

 private:
  struct Value {
    int64_t integer = 0;
    size_t offset = 0;  // of its text in text_
    size_t size = 0;
    bool null = false;
    bool has_text = false;
  };

  const Value* at(int64_t row, int col) const {
    if (col < 0 || col >= columns_ || row < 0 || row >= rows_) return nullptr;
    return &values_[static_cast<size_t>(row * columns_ + col)];
  }
  void giveUp() {
    values_ = {};
    text_ = {};
    complete_ = false;
  }

  std::vector<Value> values_;  // row after row
  std::string text_;           // the text forms, one after another
  int columns_ = 0;
  int64_t rows_ = 0;
  int64_t statement_rows_ = -1;  // -1: as many as kept
  bool complete_ = true;
  bool uncounted_ = false;
};

// The statement text and its bound values, each value tagged with its kind and length.
std::string resultKey(std::string_view sql, const Args& args);

// One connection's kept results, valid for one data version and commit count.
class ResultCache {
 public:
  // Empties the cache unless its entries were read under `version` and `commits`.
  void Check(int64_t version, uint64_t commits) {
    if (version == version_ && commits == commits_) return;
    entries_.clear();
    bytes_ = 0;
    version_ = version;
    commits_ = commits;
  }
  const KeptResult* Find(std::string_view key) const {
    for (const Entry& e : entries_) {
      if (e.key == key) return &e.result;
    }
    return nullptr;
  }
  void Keep(std::string key, KeptResult result) {
    const size_t bytes = result.Bytes() + key.size();
    while (!entries_.empty() &&
           (entries_.size() >= kMaxKeptResults || bytes_ + bytes > kMaxKeptBytesPerConnection)) {
      bytes_ -= entries_.front().bytes;
      entries_.pop_front();
    }
    entries_.push_back(Entry{std::move(key), std::move(result), bytes});
    bytes_ += bytes;
  }

 private:
  struct Entry {
    std::string key;
    KeptResult result;
    size_t bytes;
  };
  std::deque<Entry> entries_;  // oldest first
  size_t bytes_ = 0;
  int64_t version_ = -1;  // data_version never reads negative
  uint64_t commits_ = 0;
};

}  // namespace database
