// The admin tool's list of the tables a move carries, against the tables the server creates.

#include "cmd/admin/moved_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/database/blocks.h"
#include "internal/database/comment_features.h"
#include "internal/database/holds.h"
#include "internal/database/imports.h"
#include "internal/database/mail_links.h"
#include "internal/database/micro_find.h"
#include "internal/database/notify.h"
#include "internal/database/schema.h"
#include "tests/unit/database/db_test_support.h"

namespace {

class MovedTablesTest : public dbtest::DatabaseTest {
 protected:
  std::vector<std::string> tables() {
    std::vector<std::string> names;
    for (const auto& row :
         Raw("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"))
      names.push_back(row[0]);
    return names;
  }
  dbtest::StdoutCapture quiet_;
};

// Every table of a server with every feature on is a record table, one a move carries, or one
// left out on purpose: a table added later fails here until it is given its place.
TEST_F(MovedTablesTest, EveryTableTheServerCreatesHasItsPlace) {
  ASSERT_TRUE(database::migrateNotifyTables(session()));
  ASSERT_TRUE(database::migrateMailLinkTables(session()));
  ASSERT_TRUE(database::MigrateCommentHolds(session()));
  ASSERT_TRUE(database::MigrateUserBlocks(session()));
  ASSERT_TRUE(database::migrateCommentHTML(session()));
  ASSERT_TRUE(database::migrateCommentVotes(session()));
  ASSERT_TRUE(database::migrateCommentPins(session()));
  ASSERT_TRUE(database::MigrateMicroFind(session()));
  ASSERT_TRUE(session().Transaction(
      [](database::Tx& tx) -> utils::Result<void> { return database::EnsureImportSources(tx); }));
  const std::vector<std::string_view> records = database::TableNames();
  for (const std::string& name : tables()) {
    const bool record = std::ranges::find(records, name) != records.end();
    const bool moved = admin::FindMovedTable(name) != nullptr;
    const bool left_out = std::ranges::find(admin::kTablesLeftOut, std::string_view(name)) !=
                          std::end(admin::kTablesLeftOut);
    EXPECT_EQ(int{record} + int{moved} + int{left_out}, 1) << name;
  }
}

// The import creates a moved table when the export first holds a row of it: each entry's
// function makes its table, with every column its rules name, in a file that has none.
TEST_F(MovedTablesTest, EachEntryCreatesItsTable) {
  for (const admin::MovedTable& t : admin::MovedTables()) {
    SCOPED_TRACE(std::string(t.name));
    ASSERT_TRUE(session().Transaction([&](database::Tx& tx) -> utils::Result<void> {
      return t.ensure(tx, std::source_location::current());
    }));
    const auto cols = Raw("SELECT name FROM pragma_table_info('" + std::string(t.name) + "')");
    ASSERT_FALSE(cols.empty());
    for (const admin::MovedColumn& c : t.columns) {
      EXPECT_TRUE(std::ranges::any_of(cols, [&](const auto& row) { return row[0] == c.name; }))
          << c.name;
    }
  }
}

}  // namespace
