#pragma once

// The server's tables beyond the record tables that a move carries: `export` writes their rows
// after the record tables, `import` creates each one the export holds rows of and checks its
// rows by the rules below. A table added later is moved by one more entry in MovedTables().

#include <source_location>
#include <string_view>
#include <vector>

#include "internal/database/session.h"

namespace admin {

// How the import checks one column of a moved table. Every column named is required, but a
// Time column may be null.
enum class ColumnRule {
  Text,      // a text that is not empty
  Integer,   // a 64-bit integer
  Positive,  // an integer >= 1
  Number,    // any number (a kept score)
  Hex64,     // 64 lower-case hexadecimal digits (a SHA-256 hash)
  Time,      // a time the server can read, or null
  User,      // the id of an account earlier in the file
};

struct MovedColumn {
  std::string_view name;
  ColumnRule rule;
};

struct MovedTable {
  std::string_view name;
  // Creates the table (and its indexes) when missing, inside the import's transaction.
  utils::Result<void> (*ensure)(database::Tx&, std::source_location);
  std::vector<MovedColumn> columns;
};

// In the order an export writes them.
const std::vector<MovedTable>& MovedTables();
// The server's tables that no move carries (moved_tables.cpp says why).
// Also left out: what the server makes again from the record tables at its next start (the
// micro-posts' kept totals; with MICRO_FIND, their tags, tag counts and text index), and the
// rendered Markdown: HTML that clients insert as markup must come from the server's renderer,
// never from a file (comments and micro-posts keep their text and show it until edited).
inline constexpr std::string_view kTablesLeftOut[] = {"comment_html",
                                                      "micro_post_html",
                                                      "address_confirmations",
                                                      "email_link_tokens",
                                                      "micro_post_author_totals",
                                                      "micro_post_day_totals",
                                                      "micro_post_days",
                                                      "micro_find_tags",
                                                      "micro_find_tag_counts",
                                                      "micro_find_text",
                                                      "micro_find_text_data",
                                                      "micro_find_text_idx",
                                                      "micro_find_text_docsize",
                                                      "micro_find_text_config"};
// The entry of `name`, or nullptr for a table no move carries.
const MovedTable* FindMovedTable(std::string_view name);

}  // namespace admin
