#pragma once

#include <expected>
#include <string>
#include <vector>

// wrenfold-admin import-disqus / import-wordpress: comments exported from Disqus (its XML
// export) or WordPress (WXR) into the database named by DB_PATH.
namespace admin {

enum class ExportFormat { kDisqus, kWordPress };

// Which text of a thread becomes the post id of its comments.
enum class PostIdRule {
  kPath,  // the path of the thread's link ("/2012/01/hello/"), as blog pages pass it
  kUrl,   // the link as written
  kSlug,  // WordPress: the post's name; otherwise the last segment of the link's path
};

struct XmlImportOptions {
  ExportFormat format = ExportFormat::kDisqus;
  std::string file;
  PostIdRule post_id = PostIdRule::kPath;
  bool dry_run = false;
  // Refuse the whole file for any record that cannot be placed, instead of skipping it.
  bool strict = false;
};

// The arguments after the command's name: FILE, then --post-id RULE, --dry-run and --strict
// in any order. The error is a usage message.
[[nodiscard]] std::expected<XmlImportOptions, std::string> ParseXmlImportArgs(
    ExportFormat format, const std::vector<std::string>& args);

// Reads the export with a streaming parser into staging tables and checks it whole without
// holding the database, then writes its accounts and comments in short transactions (or,
// for a dry run, shows what it would write and writes nothing). Prints
// the post id of each thread and a summary on standard output, with each record that was
// skipped because it cannot be placed (FILE:LINE and why, a count per reason), its progress
// on standard error when that is a terminal. The error is one line, naming FILE:LINE for a
// fault of the file; a file that holds comments of which none can be imported is one.
[[nodiscard]] std::expected<void, std::string> RunXmlImport(const XmlImportOptions& options,
                                                            const std::string& db_path);

}  // namespace admin
