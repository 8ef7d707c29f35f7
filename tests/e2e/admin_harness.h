#pragma once

// Runs the built admin tool (WRENFOLD_ADMIN_BINARY) on a database file, for the end-to-end
// tests of its commands.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

#ifndef WRENFOLD_ADMIN_BINARY
#define WRENFOLD_ADMIN_BINARY "build/wrenfold-admin"
#endif

namespace e2e {

struct AdminRun {
  int status = -1;
  std::string out;
  std::string err;
};

struct AdminOptions {
  std::string input = "";        // standard input
  std::string tz = "";           // TZ of the tool when not empty, else this process's
  bool stderr_terminal = false;  // standard error on a pseudo-terminal, read into `err`
};

// Runs the admin tool with DB_PATH set.
inline AdminRun RunAdmin(const std::string& db_path, std::vector<std::string> args,
                         const AdminOptions& opt) {
  const std::string dir = MakeTempDir();
  const std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
  { std::ofstream(in_path, std::ios::binary) << opt.input; }
  int pty = -1;
  std::string pty_name;
  if (opt.stderr_terminal) {
    pty = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (pty < 0 || ::grantpt(pty) != 0 || ::unlockpt(pty) != 0) throw std::runtime_error("pty");
    pty_name = ::ptsname(pty);
  }
  const std::string bin = WRENFOLD_ADMIN_BINARY;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DB_PATH", db_path.c_str(), 1);
    if (!opt.tz.empty()) ::setenv("TZ", opt.tz.c_str(), 1);
    ::dup2(::open(in_path.c_str(), O_RDONLY), 0);
    ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    if (opt.stderr_terminal) {
      ::dup2(::open(pty_name.c_str(), O_WRONLY | O_NOCTTY), 2);
    } else {
      ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    }
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  bool reaped = false;
  std::string terminal;
  if (pty >= 0) {
    // Read the terminal while the tool runs (it would block on a full one), until it exits.
    char buf[4096];
    while (!reaped) {
      pollfd p{pty, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        const ssize_t n = ::read(pty, buf, sizeof buf);
        if (n > 0) {
          terminal.append(buf, static_cast<size_t>(n));
          continue;
        }
      }
      reaped = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    ::close(pty);
  }
  if (!reaped) ::waitpid(pid, &status, 0);
  AdminRun r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(out_path);
  r.err = opt.stderr_terminal ? terminal : ReadFile(err_path);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

// Runs the admin tool with DB_PATH set and `input` on standard input.
inline AdminRun RunAdmin(const std::string& db_path, std::vector<std::string> args,
                         const std::string& input = "") {
  return RunAdmin(db_path, std::move(args), AdminOptions{.input = input});
}

// The admin tool running in the background, its output in files, for tests that act while it
// runs.
class AdminProcess {
 public:
  AdminProcess(const std::string& db_path, std::vector<std::string> args,
               const std::string& tz = "UTC")
      : dir_(MakeTempDir()) {
    const std::string bin = WRENFOLD_ADMIN_BINARY;
    const std::string out_path = dir_ + "/out", err_path = dir_ + "/err";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("DB_PATH", db_path.c_str(), 1);
      if (!tz.empty()) ::setenv("TZ", tz.c_str(), 1);
      ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      ::dup2(::open("/dev/null", O_RDONLY), 0);
      ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
      ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      std::vector<char*> argv{const_cast<char*>(bin.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~AdminProcess() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  AdminProcess(const AdminProcess&) = delete;
  AdminProcess& operator=(const AdminProcess&) = delete;

  // True while the tool has not exited.
  bool Running() {
    if (reaped_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }

  // Waits for the tool to exit; its status and output.
  AdminRun Wait() {
    if (!reaped_) {
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    AdminRun r;
    r.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    r.out = ReadFile(dir_ + "/out");
    r.err = ReadFile(dir_ + "/err");
    return r;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace e2e
