#pragma once

// The loopback receivers of the notification tests (a Python webhook receiver and an aiosmtpd
// SMTP server in this folder), started as child processes, and readers of the JSON lines they
// log.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e::notify_receivers {

inline const std::string kScripts = std::filesystem::path(__FILE__).parent_path();
inline constexpr const char* kPython = "/usr/bin/python3";

// A script of this folder run with /usr/bin/python3 and stopped by its pid.
class Child {
 public:
  Child(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv_s = {kPython, "-W", "ignore", kScripts + "/" + script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::execv(kPython, argv.data());
      ::_exit(127);
    }
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

inline std::vector<json::Value> jsonLines(const std::string& path) {
  std::vector<json::Value> out;
  for (const std::string& line : Lines(ReadFile(path))) {
    if (!line.empty()) out.push_back(ParseJSON(line));
  }
  return out;
}

// Waits (bounded) until the log holds `n` lines; returns them.
inline std::vector<json::Value> waitForLines(
    const std::string& path, size_t n,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto lines = jsonLines(path);
  while (lines.size() < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = jsonLines(path);
  }
  return lines;
}

inline std::string str(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* m = Path(v, keys);
  return m ? m->text : std::string("<absent>");
}

}  // namespace e2e::notify_receivers
