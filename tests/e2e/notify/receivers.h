#pragma once

// The loopback receivers of the notification tests (a Python webhook receiver and an aiosmtpd
// SMTP server in this folder), started as child processes, and readers of the JSON lines they
// log.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e::notify_receivers {

inline const std::string kScripts = std::filesystem::path(__FILE__).parent_path();
inline constexpr const char* kPython = "/usr/bin/python3";

// A script of this folder run with /usr/bin/python3 and stopped by its pid. The receivers
// print "ready PORT" once they listen; started with port 0 they pick a free port themselves,
// so no other process can take it between the choice and the bind.
class Child {
 public:
  Child(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv_s = {kPython, "-W", "ignore", kScripts + "/" + script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::dup2(out[1], 1);
      ::execv(kPython, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    Stop();
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits (bounded) for the "ready PORT" line; the port, or 0 when the script ended first
  // (it could not bind, say) or said nothing in time.
  int WaitReady(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    while (out_ >= 0 && got.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return 0;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.rfind("ready ", 0) != 0) return 0;
    return std::atoi(got.c_str() + 6);
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;  // the script's standard output
};

// A port for a receiver a test starts only later (to show deliveries to a port nothing listens
// on yet): free now, and below the range the system hands out for port 0 and for outgoing
// connections, so no other test's server or client is given it in the meantime.
inline int UnassignedPort() {
  int low = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  if (low <= 11024) return FreePort();
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> in_range(low - 10000, low - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = in_range(pick);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  return FreePort();
}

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
