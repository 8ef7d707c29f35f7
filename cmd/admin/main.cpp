// wrenfold-admin: maintenance commands on the database file named by DB_PATH. Every command
// is safe while the server serves the same file: reads run in one read transaction, writes in
// one transaction, and both wait for the server's locks as the server waits for theirs. This
// file parses the command line and dispatches; each command group has a file of its own.

#include <fmt/format.h>
#include <signal.h>

#include <charconv>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/admin/admin.h"
#include "cmd/admin/comments.h"
#include "cmd/admin/import_xml.h"
#include "internal/config/config.h"
#include "internal/utils/logging.h"

namespace {

using namespace admin;

// This is a fmt format string, not plain text: main fills its single {} with
// config::DefaultDatabasePath(). A literal brace added to the text must be doubled, as {{ or }}.
// The string is formatted through fmt::runtime, so a stray brace gets past the build and throws
// fmt::format_error when help is asked for.
constexpr std::string_view kHelp = R"(usage: wrenfold-admin COMMAND [ARGS]

Works on the database file named by DB_PATH (default {}), also while the
server is running on it. Errors are one line on standard error and a non-zero exit status.

commands:
  backup DEST                    copy the database to DEST with SQLite's online backup; the
                                 copy is one consistent state, checked before it replaces DEST
  backup --dir DIR [--keep N]    the same copy as DIR/wrenfold-YYYYMMDDTHHMMSSZ.db (UTC; a
                                 further copy in the same second ...Z-2.db, never replacing a
                                 file), then remove all but the newest N such copies in DIR
  check                          run PRAGMA integrity_check; exit 0 only when it says "ok"
  export                         write every record as JSON lines to standard output, with
                                 what a move needs besides (guests, the imports' mapping,
                                 opt-outs and confirmed addresses of reply e-mails, ended
                                 tokens)
  import FILE                    load an export into a new or empty database; every row must
                                 follow the server's rules, or nothing is imported
  import-disqus FILE             comments of a Disqus export (XML), with their threads and
  import-wordpress FILE          commenters, or of a WordPress export (WXR), added to the
                                 database; importing the same file again adds nothing.
                                 --post-id path|url|slug: what becomes each thread's post id
                                 (default path: the path of its link); --dry-run: show what
                                 would be created and write nothing. A record that cannot
                                 be placed is skipped and named; --strict: refuse the file
                                 for it instead
  comments list [--status approved|pending|spam] [--post POST_ID]
                                 the comments that are not deleted, newest first, as a
                                 tab-separated table ending in each one's updated_at
  comments approve ID[@UPDATED_AT]...
  comments spam ID[@UPDATED_AT]...
  comments delete ID[@UPDATED_AT]...
                                 approve, mark as spam or delete the comments named, all or
                                 none; with @UPDATED_AT as the list shows it, a comment
                                 edited since is refused. A deleted comment's replies stay
                                 stored but are no longer listed. No notification is sent
  comments pin ID | comments unpin ID
                                 put an approved top-level comment first on its article's
                                 first page (at most 3 per article), or take it back
  user set-role NAME admin|user  change a user's role
  user set-password NAME         set a user's password, read from standard input (one line);
                                 at least 6 characters and at most 72 bytes; an account that
                                 had none (a guest, an imported commenter) then needs a new
                                 address confirmation before it gets reply e-mails
  user logout NAME               end the user's tokens: they log in again
                                 (set-role and set-password end them too; a token issued
                                 before still reads, but no longer writes or moderates)
  user twins                     list live accounts whose user names or e-mail addresses
                                 differ only in letter case, fullwidth forms, invisible
                                 characters or blanks (tab-separated; stored twins stay)
  user block NAME [--hide]       block an account (ends its tokens; with USER_BLOCKING=on it
                                 writes nothing); --hide: its comments are shown nowhere
  user unblock NAME              lift the block
  --help                         show this text

An export holds every stored column, password hashes included: keep it as private as the
database file itself. On a terminal, backup, export and import show their progress on
standard error.
)";

// Reports a command line that cannot be run and yields exit status 2, which keeps it apart from
// the 1 that finish gives a command that ran and failed. Callers return its value at once, so no
// command starts after a usage error.
int usage(std::string_view message) {
  std::cerr << "wrenfold-admin: " << message << " (see wrenfold-admin --help)\n";
  return 2;
}

// Turns a command's Result into the exit status: 0 on success, otherwise 1 with the error on
// standard error. Standard output is left to the command's own data, so an export redirected to a
// file does not get the message mixed in.
int finish(const Result& r) {
  if (r) return 0;
  std::cerr << "wrenfold-admin: " << r.error() << "\n";
  return 1;
}

// backup DEST, or backup --dir DIR [--keep N] with the options in either order.
int backupCommand(const std::vector<std::string>& args) {
  // args[0] is the word backup itself, so size 2 means one argument. A lone argument starting with
  // -- is taken as an option and goes to the loop below; a destination really named that way has
  // to be written as ./--name.
  if (args.size() == 2 && !args[1].starts_with("--")) return finish(cmdBackup(args[1]));
  std::string dir;
  // 0 stands for "no --keep given" and reaches cmdBackupDir as such. It cannot be confused with a
  // typed value, since the parser below accepts nothing under 1.
  long keep = 0;
  // Options are read as name and value pairs, hence the step of 2: for backup --dir d --keep 5, i
  // is 1 and then 3. An odd word left at the end has no value and is refused before args[i + 1] is
  // read.
  for (size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage(fmt::format("backup: {} needs a value", args[i]));
    const std::string& value = args[i + 1];
    // The starting values double as "not seen yet" marks: a second --dir finds dir filled, a
    // second --keep finds keep non-zero, and both fall to the usage error in the last branch. An
    // empty directory name ends there too.
    if (args[i] == "--dir" && dir.empty() && !value.empty()) {
      dir = value;
    } else if (args[i] == "--keep" && keep == 0) {
      // from_chars stops at the first character that is not part of the number, so p must be
      // compared with end: "5x" parses as 5 with p at the x and is refused. A number too large for
      // long sets ec, and "0" or "-3" parses but fails the lower bound.
      const char* end = value.data() + value.size();
      auto [p, ec] = std::from_chars(value.data(), end, keep);
      if (ec != std::errc() || p != end || keep < 1)
        return usage(fmt::format("backup: --keep takes a number of at least 1, not \"{}\"", value));
    } else {
      return usage("backup takes DEST, or --dir DIR and optionally --keep N");
    }
  }
  // Catches what the loop lets through without a directory: backup alone, where the loop never
  // runs, and backup --keep 5.
  if (dir.empty()) return usage("backup takes DEST, or --dir DIR and optionally --keep N");
  return finish(cmdBackupDir(dir, keep));
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output is reported as a write error instead of killing the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Times printed and imported are local ones.
  utils::LoadTimeZone();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("no command given");
  const std::string& cmd = args[0];
  // The count includes the command word, so a command without arguments has n == 1 and one with a
  // single FILE has n == 2.
  const size_t n = args.size();

  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::cout << fmt::format(fmt::runtime(kHelp), config::DefaultDatabasePath());
    return 0;
  }
  if (cmd == "backup") return backupCommand(args);
  if (cmd == "check") {
    if (n != 1) return usage("check takes no arguments");
    // cmdCheck supplies the exit status itself, so its value does not go through finish.
    return cmdCheck();
  }
  if (cmd == "export") {
    if (n != 1) return usage("export takes no arguments");
    return finish(cmdExport());
  }
  if (cmd == "import") {
    if (n != 2) return usage("import takes one argument, FILE");
    return finish(cmdImport(args[1]));
  }
  if (cmd == "import-disqus" || cmd == "import-wordpress") {
    // The parser expects FILE onwards, so the command word is cut off here and its meaning passed
    // as the format. The enclosing condition admits just two names, which is why anything other
    // than import-disqus can be taken as WordPress.
    auto options = admin::ParseXmlImportArgs(
        cmd == "import-disqus" ? admin::ExportFormat::kDisqus : admin::ExportFormat::kWordPress,
        std::vector<std::string>(args.begin() + 1, args.end()));
    // The parser's message does not know which command was typed, so the name is put in front. A
    // bad option exits with 2 here; a failure of the import itself exits with 1 through finish.
    if (!options) return usage(cmd + ": " + options.error());
    return finish(admin::RunXmlImport(*options, dbPath()));
  }
  if (cmd == "user") {
    // Each subcommand test checks n >= 2 first, because args[1] does not exist when user is typed
    // alone. The counts below include both words: user set-role bob admin is n == 4.
    if (n >= 2 && args[1] == "set-role") {
      if (n != 4) return usage("user set-role takes NAME and admin or user");
      return finish(cmdSetRole(args[2], args[3]));
    }
    if (n >= 2 && args[1] == "set-password") {
      // A password typed as an extra argument makes n 4 and is refused. Arguments can be seen in
      // process listings and shell history, which standard input avoids.
      if (n != 3)
        return usage("user set-password takes NAME; the password comes on standard input");
      return finish(cmdSetPassword(args[2]));
    }
    if (n >= 2 && args[1] == "logout") {
      if (n != 3) return usage("user logout takes NAME");
      return finish(cmdLogout(args[2]));
    }
    if (n >= 2 && args[1] == "twins") {
      if (n != 2) return usage("user twins takes no arguments");
      return finish(cmdUserTwins());
    }
    if (n >= 2 && args[1] == "block") {
      // Two shapes are accepted, told apart by n. The flag has to follow the name: user block
      // --hide bob has bob in args[3] and gets the usage message.
      if (n == 3) return finish(cmdBlock(args[2], false));
      if (n == 4 && args[3] == "--hide") return finish(cmdBlock(args[2], true));
      return usage("user block takes NAME and optionally --hide");
    }
    if (n >= 2 && args[1] == "unblock") {
      if (n != 3) return usage("user unblock takes NAME");
      return finish(cmdUnblock(args[2]));
    }
    // Reached by user alone and by an unknown subcommand, as every branch above returns.
    return usage("user takes set-role, set-password, logout, twins, block or unblock");
  }
  // Gets the whole list, with the word comments still at index 0, and its return value becomes the
  // exit status directly.
  if (cmd == "comments") return admin::RunComments(args);
  return usage(fmt::format("unknown command \"{}\"", cmd));
}
