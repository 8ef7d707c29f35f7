// The query plans of every statement the read endpoints run, on a file of realistic shape
// (many articles, mostly top-level comments, a few soft-deleted rows), once without and once
// with the statistics of ANALYZE. A plan fails when it scans a whole table, or reads a
// deleted_at index, while the statement names another column that an index leads: every
// live row has a NULL deleted_at, so such a plan reads the table whatever the look-up asks.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/utils/jwt.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::Server;

constexpr int kUsers = 200;
constexpr int kArticles = 200;
constexpr int kComments = 20000;
constexpr int kMicros = 20000;

// Statements whose look-up is known to read the deleted_at index and is being rewritten:
// their plans are printed, not failed. A listed statement that passes fails the test, so
// the entry is removed once the rewrite lands.
const std::vector<std::string> kPendingRewrite = {};

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) ADD_FAILURE() << "open " << path;
    sqlite3_busy_timeout(db, 5000);
  }
  ~Db() { sqlite3_close(db); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << (err ? err : "?") << ": " << sql;
    }
    sqlite3_free(err);
  }
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db) << ": " << sql;
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* t = sqlite3_column_text(stmt, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }
};

std::string stored(int day_of_2026, int second) {
  char buf[64];
  const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int m = 0, d = day_of_2026 % 365;
  while (d >= month_days[m]) d -= month_days[m++];
  std::snprintf(buf, sizeof buf, "2026-%02d-%02d %02d:%02d:%02d.5+00:00", m + 1, d + 1,
                second / 3600 % 24, second / 60 % 60, second % 60);
  return buf;
}

// Users, comments over many articles (four in five top-level, one in a hundred deleted),
// micro-posts by many authors (nine in ten public, one in a hundred deleted), likes.
void seed(Db& db) {
  db.Exec("BEGIN");
  for (int u = 1; u <= kUsers; ++u) {
    db.Exec(
        "INSERT INTO users (created_at,updated_at,username,email,password,nickname,avatar,"
        "role,bio) VALUES ('" +
        stored(0, u) + "','" + stored(0, u) + "','u" + std::to_string(u) + "','u" +
        std::to_string(u) + "@example.invalid','','n','','user','')");
  }
  uint64_t rnd = 88172645463325252ull;
  auto next = [&] {
    rnd ^= rnd << 13;
    rnd ^= rnd >> 7;
    rnd ^= rnd << 17;
    return rnd;
  };
  std::map<int, std::vector<int>> tops;
  for (int i = 1; i <= kComments; ++i) {
    const int article = 1 + static_cast<int>(next() % kArticles);
    auto& ids = tops[article];
    std::string parent = "NULL";
    if (!ids.empty() && next() % 5 == 0) {
      parent = std::to_string(ids[next() % ids.size()]);
    } else {
      ids.push_back(i);
    }
    const std::string t = stored(i % 365, i);
    const std::string deleted = next() % 100 == 0 ? "'" + t + "'" : "NULL";
    db.Exec(
        "INSERT INTO comments (id,created_at,updated_at,deleted_at,post_id,user_id,parent_id,"
        "content,status) VALUES (" +
        std::to_string(i) + ",'" + t + "','" + t + "'," + deleted + ",'post-" +
        std::to_string(article) + "'," + std::to_string(1 + next() % kUsers) + "," + parent +
        ",'c','approved')");
  }
  for (int i = 1; i <= kMicros; ++i) {
    const std::string t = stored(i % 365, i);
    const std::string deleted = next() % 100 == 0 ? "'" + t + "'" : "NULL";
    db.Exec(
        "INSERT INTO micro_posts (id,created_at,updated_at,deleted_at,user_id,content,images,"
        "tags,is_public) VALUES (" +
        std::to_string(i) + ",'" + t + "','" + t + "'," + deleted + "," +
        std::to_string(1 + next() % kUsers) + ",'m','[]','[]'," + (next() % 10 == 0 ? "0" : "1") +
        ")");
    if (i % 3 == 0) {
      db.Exec("INSERT INTO micro_post_likes (created_at,micro_post_id,user_id) VALUES ('" + t +
              "'," + std::to_string(i) + "," + std::to_string(1 + i % kUsers) + ")");
    }
  }
  for (int a = 1; a <= kArticles; a += 3) {
    db.Exec("INSERT INTO likes (created_at,post_id,user_id,ip_hash) VALUES ('" + stored(1, a) +
            "','post-" + std::to_string(a) + "',NULL,'" + std::string(64, 'a') + "')");
    db.Exec("INSERT INTO like_counts (post_id,count) VALUES ('post-" + std::to_string(a) + "',1)");
  }
  db.Exec("COMMIT");
}

// The SELECT statements of the statement log, with their values as SQL literals again.
std::vector<std::string> loggedSelects(const std::string& log) {
  std::string plain;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] == '\x1b') {
      while (i < log.size() && log[i] != 'm') ++i;  // a colour sequence
    } else {
      plain += log[i];
    }
  }
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = plain.find("[rows:", at)) != std::string::npos) {
    const size_t start = plain.find("] ", at) + 2;
    const size_t end = plain.find('\n', start);
    at = end;
    const std::string shown = plain.substr(start, end - start);
    if (!shown.starts_with("SELECT")) continue;
    // Values are shown between double quotes; identifiers between backquotes.
    std::string sql;
    char quote = 0;
    for (size_t i = 0; i < shown.size(); ++i) {
      const char c = shown[i];
      if (quote == '"') {
        if (c == '"' && i + 1 < shown.size() && shown[i + 1] == '"') {
          sql += '"';
          ++i;
        } else if (c == '"') {
          sql += '\'';
          quote = 0;
        } else {
          sql += c == '\'' ? std::string("''") : std::string(1, c);
        }
      } else if (quote != 0) {
        sql += c;
        if (c == quote) quote = 0;
      } else if (c == '"') {
        sql += '\'';
        quote = '"';
      } else {
        if (c == '\'' || c == '`') quote = c;
        sql += c;
      }
    }
    out.push_back(sql);
  }
  return out;
}

// Per table: the columns that lead one of its indexes (the rowid among them), apart from
// deleted_at.
std::map<std::string, std::set<std::string>> selectiveColumns(Db& db) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& t : db.Rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT "
                               "LIKE 'sqlite_%'")) {
    const std::string& table = t[0];
    for (const auto& pk :
         db.Rows("SELECT name FROM pragma_table_info('" + table + "') WHERE pk=1")) {
      out[table].insert(pk[0]);
    }
    for (const auto& idx : db.Rows("SELECT name FROM pragma_index_list('" + table + "')")) {
      auto first = db.Rows("SELECT name FROM pragma_index_info('" + idx[0] + "') WHERE seqno=0");
      if (!first.empty() && first[0][0] != "deleted_at") out[table].insert(first[0][0]);
    }
  }
  return out;
}

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The columns the statement's WHERE compares (=, IN, <, >, IS), by name; a term under a
// unary + is left out, as SQLite leaves it out of index choice.
std::set<std::string> comparedColumns(const std::string& sql) {
  std::set<std::string> out;
  const size_t where = sql.find(" WHERE ");
  if (where == std::string::npos) return out;
  std::string cond = sql.substr(where + 7);
  for (const char* tail : {" GROUP BY ", " ORDER BY ", " LIMIT "}) {
    if (const size_t p = cond.find(tail); p != std::string::npos) cond.resize(p);
  }
  bool plus = false;
  for (size_t i = 0; i < cond.size();) {
    const char c = cond[i];
    if (c == '\'') {  // a literal
      i = cond.find('\'', i + 1);
      i = i == std::string::npos ? cond.size() : i + 1;
      plus = false;
      continue;
    }
    if (c == '+') {
      plus = true;
      ++i;
      continue;
    }
    if (c == '`' || isWordChar(c)) {
      std::string name;
      if (c == '`') {
        const size_t end = cond.find('`', i + 1);
        name = cond.substr(i + 1, end - i - 1);
        i = end + 1;
      } else {
        while (i < cond.size() && isWordChar(cond[i])) name += cond[i++];
      }
      if (i < cond.size() && cond[i] == '.') {  // a table qualifier: the column follows
        ++i;
        continue;
      }
      size_t j = i;
      while (j < cond.size() && cond[j] == ' ') ++j;
      const std::string_view rest = std::string_view(cond).substr(j);
      const bool compares = rest.starts_with("=") || rest.starts_with("<") ||
                            rest.starts_with(">") || rest.starts_with("IN ") ||
                            rest.starts_with("IN(") || rest.starts_with("IS ");
      if (compares && !plus) out.insert(name);
      plus = false;
      continue;
    }
    if (c != ' ' && c != '(') plus = false;
    ++i;
  }
  return out;
}

// "SCAN t ..." or "SEARCH t USING [COVERING] INDEX i (...)": the verb, the table, the index.
struct Step {
  std::string verb, table, index;
};
std::optional<Step> parseStep(const std::string& detail) {
  Step step;
  for (const char* verb : {"SCAN ", "SEARCH "}) {
    if (detail.starts_with(verb)) step.verb = std::string(verb, std::strlen(verb) - 1);
  }
  if (step.verb.empty()) return std::nullopt;
  size_t i = step.verb.size() + 1;
  while (i < detail.size() && isWordChar(detail[i])) step.table += detail[i++];
  if (const size_t at = detail.find(" INDEX ", i); at != std::string::npos) {
    for (size_t k = at + 7; k < detail.size() && isWordChar(detail[k]); ++k)
      step.index += detail[k];
  }
  return step;
}

// The faults of one statement's plan; empty when it is sound.
std::vector<std::string> planFaults(Db& db, const std::string& sql,
                                    const std::map<std::string, std::set<std::string>>& indexed) {
  std::vector<std::string> faults;
  const std::set<std::string> compared = comparedColumns(sql);
  for (const auto& row : db.Rows("EXPLAIN QUERY PLAN " + sql)) {
    const std::string& detail = row[3];
    const auto step = parseStep(detail);
    if (!step) continue;
    const auto cols = indexed.find(step->table);
    if (cols == indexed.end()) continue;  // a subquery or a constant row
    bool selective = false;
    for (const std::string& c : compared) selective = selective || cols->second.count(c) > 0;
    if (!selective) continue;
    if (step->verb == "SCAN") faults.push_back("scans " + step->table + ": " + detail);
    if (step->index.ends_with("_deleted_at")) {
      faults.push_back("reads the deleted_at index: " + detail);
    }
  }
  return faults;
}

void checkPlans(Db& db, const std::vector<std::string>& statements, const char* phase) {
  const auto indexed = selectiveColumns(db);
  for (const std::string& sql : statements) {
    SCOPED_TRACE(std::string(phase) + ": " + sql);
    const auto faults = planFaults(db, sql, indexed);
    bool pending = false;
    for (const std::string& p : kPendingRewrite)
      pending = pending || sql.find(p) != std::string::npos;
    if (pending) {
      EXPECT_FALSE(faults.empty()) << "sound now: remove it from kPendingRewrite";
      for (const std::string& f : faults) std::printf("pending (%s): %s\n", phase, f.c_str());
      continue;
    }
    for (const std::string& f : faults) ADD_FAILURE() << f;
  }
}

TEST(PlanGuard, ReadEndpointsUseSelectiveIndexesWithAndWithoutStatistics) {
  Server s;
  ASSERT_TRUE(s.Start()) << s.Output();
  {
    Db db(s.DbPath());
    seed(db);
  }
  const std::string token =
      utils::NewJWTManager("e2e-secret", 1).GenerateToken(7, "u7", "user").value_or("");
  const e2e::Headers auth = {{"Authorization", "Bearer " + token}};
  const std::string before = s.Stdout();
  const std::vector<std::string> reads = {
      "/api/comments?post_id=post-17",
      "/api/comments?post_id=post-17&page=2&page_size=5",
      "/api/likes?post_id=post-1",
      "/api/micros",
      "/api/micros?page=40&page_size=50",
      "/api/micros?user_id=7",
      "/api/micros/1234",
      "/api/micros/heatmap",
      "/api/micros/heatmap?year=0",
      "/api/micros/heatmap?user_id=7&year=2026",
      "/api/micros/stats",
      "/api/micros/stats?user_id=7",
  };
  for (const std::string& path : reads) {
    EXPECT_EQ(s.Get(path).status, 200) << path;
  }
  EXPECT_EQ(s.Get("/api/auth/me", auth).status, 200);
  EXPECT_EQ(s.Get("/api/auth/profile", auth).status, 200);
  s.Stop();
  const std::vector<std::string> statements = loggedSelects(s.Stdout().substr(before.size()));
  // Every endpoint ran: count, page, replies, authors, like look-ups, feed, heatmap, stats.
  ASSERT_GE(statements.size(), 30u) << s.Output();

  Db db(s.DbPath());
  checkPlans(db, statements, "without statistics");
  db.Exec("ANALYZE");
  ASSERT_FALSE(db.Rows("SELECT * FROM sqlite_stat1").empty());
  checkPlans(db, statements, "with sqlite_stat1");
}

}  // namespace
