/*
 * Holds the CREATE TABLE texts of SchemaStatements() against the model descriptors, purely as text
 * and without opening a database. One test compares the columns of each table with its descriptor,
 * the other compares the list of tables. Order counts in both, so a column or table added, dropped
 * or moved on one side alone fails here.
 */
#include "internal/database/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/models/models.h"

namespace {

// The comma-separated parts of a CREATE TABLE column list, commas inside parentheses kept.
std::vector<std::string> tableParts(std::string_view sql) {
  // The first opening and the last closing parenthesis enclose the whole column list, including
  // any nested pairs. Text lacking either one gives no parts.
  const size_t open = sql.find('(');
  const size_t close = sql.rfind(')');
  std::vector<std::string> parts;
  if (open == std::string_view::npos || close == std::string_view::npos) return parts;
  int depth = 0;
  std::string part;
  for (char c : sql.substr(open + 1, close - open - 1)) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // Only a comma at depth 0 separates parts: "`a` text,PRIMARY KEY (`a`,`b`)" gives two, not
    // three.
    if (c == ',' && depth == 0) {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  // No comma follows the last part, so it is added here.
  parts.push_back(part);
  return parts;
}

std::string createTableText(std::string_view table) {
  // The closing backtick makes the match exact: looking for "like" finds neither `likes` nor
  // `like_counts`. An unknown table gives an empty string, which the caller reports.
  const std::string head = "CREATE TABLE `" + std::string(table) + "` (";
  for (const std::string& sql : database::SchemaStatements()) {
    if (sql.starts_with(head)) return sql;
  }
  return "";
}

// Every column of the descriptor, in order, and nothing but table constraints besides.
template <class T>
void expectTableMatchesDescriptor() {
  const std::string_view table = models::Descriptor<T>::kTable;
  SCOPED_TRACE(std::string(table));
  const std::string sql = createTableText(table);
  ASSERT_FALSE(sql.empty()) << "no CREATE TABLE for " << table;

  std::vector<std::string> created;
  for (const std::string& part : tableParts(sql)) {
    // Skips table constraints by how the part begins. "`id` integer PRIMARY KEY" starts with a
    // backtick and so still counts as a column.
    if (part.starts_with("CONSTRAINT ") || part.starts_with("PRIMARY KEY ")) continue;
    ASSERT_TRUE(part.starts_with("`")) << part;
    created.push_back(part.substr(1, part.find('`', 1) - 1));
  }
  std::vector<std::string> described;
  for (const auto& c : models::Descriptor<T>::kColumns) described.emplace_back(c.name);
  EXPECT_EQ(created, described) << sql;
}

TEST(Schema, CreateTextsHoldExactlyTheDescribedColumnsInOrder) {
  expectTableMatchesDescriptor<models::User>();
  expectTableMatchesDescriptor<models::Comment>();
  expectTableMatchesDescriptor<models::Like>();
  expectTableMatchesDescriptor<models::LikeCount>();
  expectTableMatchesDescriptor<models::PostMeta>();
  expectTableMatchesDescriptor<models::MicroPost>();
  expectTableMatchesDescriptor<models::MicroPostLike>();
}

TEST(Schema, EveryTableHasADescriptor) {
  const std::vector<std::string_view> described = {
      models::Descriptor<models::User>::kTable,
      models::Descriptor<models::Comment>::kTable,
      models::Descriptor<models::Like>::kTable,
      models::Descriptor<models::LikeCount>::kTable,
      models::Descriptor<models::PostMeta>::kTable,
      models::Descriptor<models::MicroPost>::kTable,
      models::Descriptor<models::MicroPostLike>::kTable};
  std::vector<std::string> created;
  for (const std::string& sql : database::SchemaStatements()) {
    constexpr std::string_view kHead = "CREATE TABLE `";
    if (!sql.starts_with(kHead)) continue;
    const std::string rest = sql.substr(kHead.size());
    created.push_back(rest.substr(0, rest.find('`')));
  }
  EXPECT_EQ(created, std::vector<std::string>(described.begin(), described.end()));
}

}  // namespace
