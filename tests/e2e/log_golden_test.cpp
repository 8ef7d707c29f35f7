// The statement log and the request log of one scripted sequence of requests, compared byte for
// byte with tests/e2e/golden/log_sequence.txt after masking what legitimately varies between
// runs. It guards refactorings that must not change a single logged byte: which statements
// run, in which order, with which bound values, from which caller file, and every request line.
//
// To regenerate the golden file after an intended change, run this test with
// WRENFOLD_UPDATE_GOLDEN=1 in the environment and review the diff before committing it.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness.h"

#ifndef WRENFOLD_SOURCE_DIR
#error "WRENFOLD_SOURCE_DIR must name the checkout the server was built from"
#endif

namespace e2e {
namespace {

const std::string kSourceDir = WRENFOLD_SOURCE_DIR;
const std::string kGoldenPath = kSourceDir + "/tests/e2e/golden/log_sequence.txt";

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Whether `text` holds `pattern` at `at`, where '9' in the pattern stands for any digit.
bool matchesAt(std::string_view text, size_t at, std::string_view pattern) {
  if (at + pattern.size() > text.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = text[at + i];
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(c)) : c != pattern[i])
      return false;
  }
  return true;
}

size_t digitsAt(std::string_view text, size_t at) {
  size_t n = 0;
  while (at + n < text.size() && std::isdigit(static_cast<unsigned char>(text[at + n]))) ++n;
  return n;
}

// One output line (its '\r', if any, kept) with the varying parts replaced by placeholders.
std::string maskLine(const std::string& line) {
  std::string in = line;
  // Entry and line times (statement log, standard error), then request-log times and the
  // latency column (padded to a fixed width) after the status column.
  if (matchesAt(in, 0, "9999/99/99 99:99:99 ")) in.replace(0, 19, "<time>");
  if (in.starts_with("[WREN] ") && matchesAt(in, 7, "9999/99/99 - 99:99:99 |")) {
    in.replace(7, 21, "<time>");
    const size_t status_end = in.find('|', in.find('|') + 1);
    const size_t latency_end = in.find('|', status_end + 1);
    if (latency_end != std::string::npos)
      in.replace(status_end + 1, latency_end - status_end - 1, " <latency> ");
  }
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    // Source line numbers of statement-log callers. Moving code changes them while the
    // statement and its caller's file stay the same, so only the file name is compared.
    for (std::string_view ext : {".cpp:", ".h:"}) {
      if (in.compare(i, ext.size(), ext) == 0 && digitsAt(in, i + ext.size()) > 0) {
        out.append(ext).append("<line>");
        i += ext.size() + digitsAt(in, i + ext.size());
        break;
      }
    }
    if (i >= in.size()) break;
    // Time taken by a statement: [0.123ms].
    if (in[i] == '[' && digitsAt(in, i + 1) > 0) {
      const size_t whole = digitsAt(in, i + 1);
      const size_t point = i + 1 + whole;
      if (point < in.size() && in[point] == '.' && digitsAt(in, point + 1) > 0 &&
          in.compare(point + 1 + digitsAt(in, point + 1), 3, "ms]") == 0) {
        out += "[<ms>]";
        i = point + 1 + digitsAt(in, point + 1) + 3;
        continue;
      }
    }
    // Stored times (created_at, updated_at, deleted_at) and the RFC 3339 form; bare dates
    // (day bounds of the heatmap and the stats).
    if (matchesAt(in, i, "9999-99-99")) {
      size_t end = i + 10;
      if (matchesAt(in, end, " 99:99:99") || matchesAt(in, end, "T99:99:99")) {
        end += 9;
        if (end < in.size() && in[end] == '.' && digitsAt(in, end + 1) > 0)
          end += 1 + digitsAt(in, end + 1);
        if (end < in.size() && in[end] == 'Z') {
          ++end;
        } else if (matchesAt(in, end, "+99:99") || matchesAt(in, end, "-99:99")) {
          end += 6;
        }
        out += "<stored-time>";
      } else {
        out += "<date>";
      }
      i = end;
      continue;
    }
    out += in[i++];
  }
  return out;
}

// A statement over the slow threshold (a loaded machine) is written in the slow form: a marker
// after its caller and other colours. Its entry is rewritten to the ordinary form, which is
// what the same statement writes when it is fast.
void normalizeSlowEntries(std::vector<std::string>& lines) {
  static const std::string kSlowMark = " \x1b[33mSLOW SQL >= 200ms";
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::string& head = lines[i];
    if (!head.ends_with(kSlowMark)) continue;
    head.resize(head.size() - kSlowMark.size());
    std::string& body = lines[i + 1];
    replaceAll(body, "\x1b[0m\x1b[31;1m[", "\x1b[0m\x1b[33m[");
    replaceAll(body, "] \x1b[33m[rows:", "] \x1b[34;1m[rows:");
    const size_t rows_end = body.find("]\x1b[35m ");
    if (rows_end != std::string::npos) body.replace(rows_end, 7, "]\x1b[0m ");
    if (body.ends_with("\x1b[0m")) body.resize(body.size() - 4);
  }
}

std::string mask(std::string text, const Server& server) {
  // Where the checkout and the server's directory are; file names under them are kept.
  replaceAll(text, kSourceDir + "/", "");
  replaceAll(text, server.dir(), "<dir>");
  const std::string port = std::to_string(server.port());
  replaceAll(text, "on :" + port + "\n", "on :<port>\n");
  replaceAll(text, "on port " + port + "...", "on port <port>...");
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  normalizeSlowEntries(lines);
  std::string out;
  for (const std::string& line : lines) out += maskLine(line) + "\n";
  return out;
}

// The server on a port of its own; a fresh directory per attempt, so that the log of a
// start that lost its port to another test never mixes into the captured one.
std::unique_ptr<Server> startServer(std::string& why) {
  Env env = Server::DefaultEnv();
  env["SERVER_MODE"] = "debug";
  env["TZ"] = "UTC";
  env["SQL_LOG"] = "on";
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto server = std::make_unique<Server>();
    env["PORT"] = std::to_string(FreePort());
    if (server->Start(env)) return server;
    why = server->Output();
    if (why.find("address already in use") == std::string::npos) return nullptr;
  }
  return nullptr;
}

struct Step {
  std::string method;
  std::string target;
  std::string body;
  bool authed;
  int want_status;
};

TEST(LogGolden, ScriptedSequenceLogsMatchGolden) {
  std::string why;
  std::unique_ptr<Server> server = startServer(why);
  ASSERT_TRUE(server) << why;

  const std::string alice = R"({"username":"alice","password":"secret123"})";
  const std::vector<Step> steps = {
      {"POST", "/api/auth/register",
       R"({"username":"alice","email":"alice@example.com","password":"secret123"})", false, 201},
      {"POST", "/api/auth/login", R"({"username":"alice","password":"wrong-one"})", false, 401},
      {"POST", "/api/auth/login", alice, false, 200},
      {"GET", "/api/auth/me", "", true, 200},
      {"POST", "/api/comments", R"({"post_id":"hello-world","content":"First!"})", true, 201},
      {"POST", "/api/comments", R"({"post_id":"hello-world","parent_id":1,"content":"A reply"})",
       true, 201},
      {"GET", "/api/comments?post_id=hello-world", "", false, 200},
      {"POST", "/api/likes", R"({"post_id":"hello-world"})", false, 200},
      {"POST", "/api/likes", R"({"post_id":"hello-world"})", false, 200},
      {"GET", "/api/likes?post_id=hello-world", "", false, 200},
      {"POST", "/api/micros",
       R"({"content":"Hello micro","tags":["life","code"],"images":[],"is_public":true})", true,
       201},
      {"POST", "/api/micros/1/like", "", true, 200},
      {"GET", "/api/micros?page=1&page_size=10", "", false, 200},
      {"GET", "/api/micros/1", "", false, 200},
      {"GET", "/api/micros/heatmap", "", false, 200},
      {"GET", "/api/micros/stats", "", false, 200},
      {"DELETE", "/api/comments/2", "", true, 200},
      {"DELETE", "/api/micros/1", "", true, 200},
      {"GET", "/api/micros/1", "", false, 404},
  };

  // One connection, one request at a time: the log's order is the script's order.
  std::string token;
  {
    Connection conn(server->port());
    for (const Step& step : steps) {
      SCOPED_TRACE(step.method + " " + step.target);
      Headers headers;
      if (step.authed) headers = Bearer(token);
      if (!step.body.empty()) headers.emplace_back("Content-Type", "application/json");
      const Response r = conn.Request(step.method, step.target, step.body, headers);
      ASSERT_EQ(r.status, step.want_status) << r.body << server->Output();
      if (step.target == "/api/auth/login" && r.status == 200) token = Text(r.body, {"token"});
    }
  }
  // A clean stop: the lines written while stopping are part of the comparison.
  ASSERT_EQ(server->StopAndWait(SIGTERM), 0) << server->Output();

  const std::string got = "--- standard output ---\n" + mask(server->Stdout(), *server) +
                          "--- standard error ---\n" + mask(server->Stderr(), *server);
  if (const char* update = std::getenv("WRENFOLD_UPDATE_GOLDEN"); update && *update) {
    std::ofstream(kGoldenPath, std::ios::binary | std::ios::trunc) << got;
    GTEST_SKIP() << "wrote " << kGoldenPath;
  }
  const std::string want = ReadFile(kGoldenPath);
  ASSERT_FALSE(want.empty()) << "no golden file at " << kGoldenPath
                             << " (WRENFOLD_UPDATE_GOLDEN=1 writes it)";
  if (got != want) {
    // The first differing line, then the captured text, so the failure shows what moved;
    // colour codes are shown as \e so that a terminal does not act on them.
    const auto visible = [](std::string text) {
      replaceAll(text, "\x1b", "\\e");
      return text;
    };
    const std::vector<std::string> g = Lines(visible(got)), w = Lines(visible(want));
    size_t i = 0;
    while (i < g.size() && i < w.size() && g[i] == w[i]) ++i;
    ADD_FAILURE() << "logs differ from " << kGoldenPath << " first at line " << i + 1
                  << "\n  want: " << (i < w.size() ? w[i] : "<end>")
                  << "\n  got:  " << (i < g.size() ? g[i] : "<end>") << "\n--- got ---\n"
                  << visible(got);
  }
}

}  // namespace
}  // namespace e2e
