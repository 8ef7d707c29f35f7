/*
 * Runs database::autoMigrate on a database file in different starting states and checks what it
 * leaves behind: an empty file, one already migrated, and ones holding an older form of a table. A
 * test that needs an older table creates and fills it with raw SQL first, then calls migrate(),
 * which hands back the statement log. The results are read from sqlite_master, from the rows
 * themselves and from that log. kExpectedSchema is the common reference: it must match both the
 * text SQLite stores and the list SchemaStatements() gives, so a change to a record table has to
 * be made there as well.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/schema.h"
#include "internal/database/store.h"
#include "internal/models/models.h"
#include "tests/unit/database/db_test_support.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The schema of a new database file, byte for byte.
const std::map<std::string, std::string> kExpectedSchema = {
    {"users",
     "CREATE TABLE `users` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,"
     "`updated_at` datetime,`deleted_at` datetime,`username` text NOT NULL,`email` text NOT NULL,"
     "`password` text NOT NULL,`nickname` text,`avatar` text,`role` text DEFAULT \"user\","
     "`bio` text)"},
    {"idx_users_deleted_at", "CREATE INDEX `idx_users_deleted_at` ON `users`(`deleted_at`)"},
    {"idx_users_username", "CREATE UNIQUE INDEX `idx_users_username` ON `users`(`username`)"},
    {"idx_users_email", "CREATE UNIQUE INDEX `idx_users_email` ON `users`(`email`)"},
    {"comments",
     "CREATE TABLE `comments` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,"
     "`updated_at` datetime,`deleted_at` datetime,`post_id` text NOT NULL,`user_id` integer NOT "
     "NULL,`parent_id` integer,`content` text NOT NULL,`status` text DEFAULT \"approved\","
     "CONSTRAINT `fk_comments_replies` FOREIGN KEY (`parent_id`) REFERENCES `comments`(`id`),"
     "CONSTRAINT `fk_users_comments` FOREIGN KEY (`user_id`) REFERENCES `users`(`id`))"},
    {"idx_comments_deleted_at",
     "CREATE INDEX `idx_comments_deleted_at` ON `comments`(`deleted_at`)"},
    {"idx_comments_post_id", "CREATE INDEX `idx_comments_post_id` ON `comments`(`post_id`)"},
    {"idx_comments_user_id", "CREATE INDEX `idx_comments_user_id` ON `comments`(`user_id`)"},
    {"idx_comments_parent_id", "CREATE INDEX `idx_comments_parent_id` ON `comments`(`parent_id`)"},
    {"likes",
     "CREATE TABLE `likes` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,"
     "`post_id` text NOT NULL,`user_id` integer,`ip_hash` text,CONSTRAINT `fk_users_likes` "
     "FOREIGN KEY (`user_id`) REFERENCES `users`(`id`))"},
    {"idx_post_user", "CREATE UNIQUE INDEX `idx_post_user` ON `likes`(`post_id`,`user_id`)"},
    {"idx_likes_user_id", "CREATE INDEX `idx_likes_user_id` ON `likes`(`user_id`)"},
    {"idx_post_ip", "CREATE UNIQUE INDEX `idx_post_ip` ON `likes`(`post_id`,`ip_hash`)"},
    {"like_counts",
     "CREATE TABLE `like_counts` (`post_id` text,`count` integer DEFAULT 0,PRIMARY KEY "
     "(`post_id`))"},
    {"post_meta",
     "CREATE TABLE `post_meta` (`id` integer PRIMARY KEY AUTOINCREMENT,`post_id` text NOT NULL,"
     "`view_count` integer DEFAULT 0,`like_count` integer DEFAULT 0,`created_at` datetime,"
     "`updated_at` datetime)"},
    {"idx_post_meta_post_id",
     "CREATE UNIQUE INDEX `idx_post_meta_post_id` ON `post_meta`(`post_id`)"},
    {"micro_posts",
     "CREATE TABLE `micro_posts` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,"
     "`updated_at` datetime,`deleted_at` datetime,`user_id` integer NOT NULL,`content` text NOT "
     "NULL,`images` text,`tags` text,`is_public` numeric DEFAULT true,CONSTRAINT "
     "`fk_micro_posts_user` FOREIGN KEY (`user_id`) REFERENCES `users`(`id`))"},
    {"idx_micro_posts_deleted_at",
     "CREATE INDEX `idx_micro_posts_deleted_at` ON `micro_posts`(`deleted_at`)"},
    {"idx_micro_posts_user_id",
     "CREATE INDEX `idx_micro_posts_user_id` ON `micro_posts`(`user_id`)"},
    {"micro_post_likes",
     "CREATE TABLE `micro_post_likes` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` "
     "datetime,`micro_post_id` integer NOT NULL,`user_id` integer NOT NULL)"},
    {"idx_micropost_user",
     "CREATE UNIQUE INDEX `idx_micropost_user` ON `micro_post_likes`(`micro_post_id`,`user_id`)"},
};

// Helpers to run the migration and look at its outcome from three sides: the stored schema, the
// statements logged and the header of the file on disk.
class MigrateTest : public dbtest::DatabaseTest {
 protected:
  // Set in the constructor because GoogleTest calls SetUp after it and before the test body; the
  // tests need the file as it is before a migration, to put older tables into it.
  MigrateTest() { migrate_on_setup_ = false; }

  // Runs one migration and returns what it printed, which is the text statements() takes apart. A
  // failed migration is reported with EXPECT, so the caller still goes on with its own checks.
  std::string migrate() {
    dbtest::StdoutCapture capture;
    auto ok = database::autoMigrate(session());
    const std::string log = capture.Take();
    EXPECT_TRUE(ok) << ok.error();
    return log;
  }

  // Maps the name of each schema object to its SQL text. Indexes that SQLite makes by itself have
  // a NULL sql column, which ifnull turns into the text "NULL" so that they can be compared like
  // the rest.
  std::map<std::string, std::string> storedSchema() {
    std::map<std::string, std::string> out;
    for (const auto& row : Raw("SELECT name, ifnull(sql, 'NULL') FROM sqlite_master")) {
      out[row[0]] = row[1];
    }
    return out;
  }

  // The statements of a statement log, in order.
  static std::vector<std::string> statements(const std::string& log) {
    std::vector<std::string> out;
    // Each entry is found by its "[rows:" mark, and its SQL runs from behind the colour reset to
    // the end of that line. The 5 is the length of the reset and its space: escape, "[", "0", "m",
    // " ". An entry such as "[rows:1]", reset, "SELECT 1" gives "SELECT 1". A statement that spans
    // lines would be cut after its first.
    for (size_t at = log.find("[rows:"); at != std::string::npos; at = log.find("[rows:", at + 1)) {
      const size_t start = log.find("\x1b[0m ", at) + 5;
      out.push_back(log.substr(start, log.find('\n', start) - start));
    }
    return out;
  }

  // SQLite's file change counter: it moves with every committed write.
  std::string fileHeader() {
    std::ifstream in(path_, std::ios::binary);
    // An SQLite file starts with a 100-byte header, and the change counter is part of it. The
    // whole header is compared, so a change to another header field shows up too. A shorter file
    // leaves zero bytes at the end of the string.
    std::string head(100, '\0');
    in.read(head.data(), 100);
    return head;
  }
};

TEST_F(MigrateTest, NewFileGetsExactlyTheSchema) {
  migrate();
  auto want = kExpectedSchema;
  // SQLite creates this table itself once a table with AUTOINCREMENT exists.
  want["sqlite_sequence"] = "CREATE TABLE sqlite_sequence(name,seq)";
  // The index SQLite makes for a text primary key. Tables with an `integer PRIMARY KEY` get none,
  // since that column is the rowid itself.
  want["sqlite_autoindex_like_counts_1"] = "NULL";
  // The one look-up index the migration adds beside the schema's own.
  want["micro_posts_public"] =
      "CREATE INDEX `micro_posts_public` ON "
      "`micro_posts`(`is_public`,`deleted_at`,`created_at`,`user_id`)";
  // The token epochs, a table of their own beside the record tables.
  want["user_token_epochs"] =
      "CREATE TABLE `user_token_epochs` (`user_id` integer PRIMARY KEY,`not_before` integer NOT "
      "NULL,`changed_at` datetime)";
  // The guests' tables and the look-up indexes for names and addresses compared without case.
  want["guest_contacts"] =
      "CREATE TABLE `guest_contacts` (`user_id` integer PRIMARY KEY,`email` text NOT "
      "NULL,`email_key` text NOT NULL,`created_at` datetime)";
  want["guest_contacts_email_key"] =
      "CREATE INDEX `guest_contacts_email_key` ON `guest_contacts`(`email_key`)";
  want["guest_keys"] =
      "CREATE TABLE `guest_keys` (`key_hash` text PRIMARY KEY,`user_id` integer NOT "
      "NULL,`created_at` datetime)";
  want["guest_keys_user_id"] = "CREATE INDEX `guest_keys_user_id` ON `guest_keys`(`user_id`)";
  want["sqlite_autoindex_guest_keys_1"] = "NULL";
  // Neither folded index is unique, so accounts whose names differ only in case can exist side by
  // side.
  want["users_username_folded"] =
      "CREATE INDEX `users_username_folded` ON `users`(lower(`username`))";
  want["users_email_folded"] = "CREATE INDEX `users_email_folded` ON `users`(lower(`email`))";
  // The micro-post totals and the triggers that keep them (their bodies are checked by what
  // they count, in the end-to-end tests).
  want["micro_post_author_totals"] =
      "CREATE TABLE `micro_post_author_totals` (user_id integer, posts integer NOT NULL)";
  // Allows one row per user_id, though SQLite treats NULLs in a unique index as distinct from each
  // other.
  want["micro_post_author_totals_user"] =
      "CREATE UNIQUE INDEX `micro_post_author_totals_user` ON `micro_post_author_totals`(user_id)";
  want["micro_post_day_totals"] =
      "CREATE TABLE `micro_post_day_totals` (user_id integer, year text NOT NULL, day text NOT "
      "NULL, posts integer NOT NULL)";
  want["micro_post_day_totals_key"] =
      "CREATE UNIQUE INDEX `micro_post_day_totals_key` ON `micro_post_day_totals`(user_id, year, "
      "day)";
  want["micro_post_days"] =
      "CREATE TABLE `micro_post_days` (year text NOT NULL, day text NOT NULL, posts integer NOT "
      "NULL)";
  want["micro_post_days_key"] =
      "CREATE UNIQUE INDEX `micro_post_days_key` ON `micro_post_days`(year, day)";
  std::map<std::string, std::string> stored = storedSchema();
  for (const char* trigger : {"micro_posts_totals_insert", "micro_posts_totals_delete",
                              "micro_posts_totals_update_out", "micro_posts_totals_update_in"}) {
    // Asserted before the look-up, because operator[] on a missing name would insert an empty
    // entry into the map.
    ASSERT_TRUE(stored.contains(trigger)) << trigger;
    // rfind with position 0 can match only at the start, so this is a prefix test. The trigger is
    // then erased, which lets the comparison below cover everything else.
    EXPECT_EQ(stored[trigger].rfind(std::string("CREATE TRIGGER `") + trigger + "` AFTER ", 0), 0u)
        << stored[trigger];
    stored.erase(trigger);
  }
  // Whole maps are compared, so an object too many fails the test just as a missing or altered one
  // does.
  EXPECT_EQ(stored, want);

  std::map<std::string, std::string> declared;
  for (const std::string& sql : database::SchemaStatements()) {
    const size_t open = sql.find('`');
    // The object's name stands between the first two backticks. For "CREATE INDEX
    // `idx_likes_user_id` ON ..." open is 13 and the closing backtick is at 31, so 17 characters
    // are taken from 14.
    declared[sql.substr(open + 1, sql.find('`', open + 1) - open - 1)] = sql;
  }
  EXPECT_EQ(declared, kExpectedSchema);
  // The map has lost the order of the statements, so the first and the last are checked on their
  // own.
  EXPECT_EQ(database::SchemaStatements().front(), kExpectedSchema.at("users"));
  EXPECT_EQ(database::SchemaStatements().back(), kExpectedSchema.at("idx_micropost_user"));
}

TEST_F(MigrateTest, MigratingTheFullSchemaOnlyReads) {
  migrate();
  const std::string before = fileHeader();
  const std::string log = migrate();
  EXPECT_EQ(fileHeader(), before);
  const auto stmts = statements(log);
  // Without a lower bound, here 28, the loop below would also pass on an empty list, for instance
  // if the log's format changed and statements() found nothing.
  EXPECT_GE(stmts.size(), 7u * 4u);
  for (const std::string& s : stmts) {
    EXPECT_TRUE(s.starts_with("SELECT ")) << s;
  }
  EXPECT_EQ(log.find("\x1b[31"), std::string::npos) << log;  // no failed statement
}

TEST_F(MigrateTest, MissingColumnIsAddedWithItsDefault) {
  Raw("CREATE TABLE `comments` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,"
      "`updated_at` datetime,`deleted_at` datetime,`post_id` text NOT NULL,`user_id` integer NOT "
      "NULL,`parent_id` integer,`content` text NOT NULL,CONSTRAINT `fk_comments_replies` FOREIGN "
      "KEY (`parent_id`) REFERENCES `comments`(`id`),CONSTRAINT `fk_users_comments` FOREIGN KEY "
      "(`user_id`) REFERENCES `users`(`id`))");
  // Written before the column exists, so this row shows what the migration does for old data.
  Raw("INSERT INTO comments (created_at, post_id, user_id, content) VALUES "
      "('2024-01-01 10:00:00+00:00', 'p', 1, 'old')");
  const std::string log = migrate();

  EXPECT_NE(log.find("ALTER TABLE `comments` ADD COLUMN `status` text DEFAULT \"approved\""),
            std::string::npos)
      << log;
  // SQLite reports a default as it was written in the declaration, so the double quotes belong to
  // the expected value.
  EXPECT_EQ(Raw("SELECT dflt_value FROM pragma_table_info('comments') WHERE name = 'status'"),
            (Rows{{"\"approved\""}}));
  // The old row was inserted without a status; SQLite supplies the added column's default when
  // such a row is read.
  auto old = database::FirstByID<models::Comment>(session(), 1);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Status, "approved");
  EXPECT_EQ(old->Content, "old");
  // The four are the indexes on deleted_at, post_id, user_id and parent_id. The table above was
  // created without them, so the migration must add missing indexes to an existing table too.
  EXPECT_EQ(RawScalar("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                      "'comments'"),
            "4");
}

TEST_F(MigrateTest, RedeclaredColumnRebuildsTheTableKeepingRowsAndUnknownParts) {
  // An older users table: role without its default, no foreign keys to worry about, one column
  // and one index of its own, and a deleted highest id.
  Raw("CREATE TABLE `users` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,"
      "`updated_at` datetime,`deleted_at` datetime,`username` text NOT NULL,`email` text NOT NULL,"
      "`password` text NOT NULL,`nickname` text,`avatar` text,`role` text,`bio` text,"
      "`legacy` text DEFAULT 'x')");
  Raw("CREATE INDEX `idx_users_legacy` ON `users`(`legacy`)");
  Raw("INSERT INTO users (username, email, password, role, legacy) VALUES "
      "('a', 'a@x', 'h', 'admin', 'keep'), ('b', 'b@x', 'h', NULL, 'gone')");
  // Leaves 1 as the highest id in the table while sqlite_sequence still holds 2. A rebuild that
  // set the counter from the copied rows would give the next user id 2.
  Raw("DELETE FROM users WHERE username = 'b'");
  migrate();

  const auto schema = storedSchema();
  EXPECT_NE(schema.at("users").find("`role` text DEFAULT \"user\""), std::string::npos);
  EXPECT_NE(schema.at("users").find("`legacy` text DEFAULT 'x'"), std::string::npos);
  EXPECT_EQ(schema.count("idx_users_legacy"), 1u);
  EXPECT_EQ(schema.count("idx_users_username"), 1u);
  // No table of this name may be left over once the rebuild is done.
  EXPECT_EQ(schema.count("users__temp"), 0u);
  EXPECT_EQ(Raw("SELECT id, username, role, legacy FROM users"),
            (Rows{{"1", "a", "admin", "keep"}}));

  // The AUTOINCREMENT counter survives: id 2 is not handed out again.
  models::User next;
  next.Username = "c";
  next.Email = "c@x";
  next.Password = "h";
  {
    // The capture lives in a scope of its own, so it ends before migrate() below starts another.
    dbtest::StdoutCapture quiet;
    ASSERT_TRUE(database::Create(session(), next));
  }
  EXPECT_EQ(next.ID, 3u);
  // The test never sets Role, so this also shows that the new default reaches the object passed to
  // Create.
  EXPECT_EQ(next.Role, "user");

  // Once rebuilt, the next migration changes nothing.
  const std::string log = migrate();
  for (const std::string& s : statements(log)) EXPECT_TRUE(s.starts_with("SELECT ")) << s;
}

// SQLite's ALTER TABLE cannot add a foreign key to an existing column, so the table has to be
// built anew and its rows copied.
TEST_F(MigrateTest, MissingForeignKeyRebuildsTheTable) {
  Raw("CREATE TABLE `micro_posts` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,"
      "`updated_at` datetime,`deleted_at` datetime,`user_id` integer NOT NULL,`content` text NOT "
      "NULL,`images` text,`tags` text,`is_public` numeric DEFAULT true)");
  // is_public is 0, the opposite of the column's default, so a copy that left the column out would
  // show up as 1.
  Raw("INSERT INTO micro_posts (user_id, content, is_public) VALUES (1, 'm', 0)");
  migrate();
  EXPECT_NE(storedSchema().at("micro_posts").find("CONSTRAINT `fk_micro_posts_user` FOREIGN KEY"),
            std::string::npos);
  EXPECT_EQ(Raw("SELECT id, content, is_public FROM micro_posts"), (Rows{{"1", "m", "0"}}));
}

}  // namespace
