#pragma once

// Runs the built admin tool (WRENFOLD_ADMIN_BINARY) on a database file, for the end-to-end
// tests of its commands.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

// Runs the admin tool with DB_PATH set and `input` on standard input.
inline AdminRun RunAdmin(const std::string& db_path, std::vector<std::string> args,
                         const std::string& input = "") {
  const std::string dir = MakeTempDir();
  const std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
  { std::ofstream(in_path, std::ios::binary) << input; }
  const std::string bin = WRENFOLD_ADMIN_BINARY;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DB_PATH", db_path.c_str(), 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ::dup2(::open(in_path.c_str(), O_RDONLY), 0);
    ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  AdminRun r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(out_path);
  r.err = ReadFile(err_path);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

}  // namespace e2e
