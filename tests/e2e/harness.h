#pragma once

// End-to-end harness: starts the real server binary on a free loopback port with a
// temporary directory, talks HTTP/1.1 to it over plain sockets, and stops it.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/json/reader.h"

extern char** environ;

namespace e2e {

#ifndef WRENFOLD_BINARY
#define WRENFOLD_BINARY "build/wrenfold"
#endif

inline std::string BinaryPath() { return WRENFOLD_BINARY; }

// A port that was free a moment ago: bind port 0, read it, release it.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind port 0 failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Whether process `pid` holds the socket listening on TCP `port` (IPv4 or IPv6): its
// descriptors' socket inodes against the listening entries of /proc/net/tcp and tcp6.
inline bool ListensOn(pid_t pid, int port) {
  std::vector<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[") && target.ends_with("]"))
      inodes.push_back(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode))
        continue;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      for (const std::string& mine : inodes)
        if (mine == inode) return true;
    }
  }
  return false;
}

inline std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "wrenfold-e2e-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of `text`, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline std::string ToLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::string raw;  // the whole answer as received

  // First value of the header (name compared without case), or nothing.
  std::optional<std::string> Header(std::string_view name) const {
    const std::string want = ToLower(std::string(name));
    for (const auto& [k, v] : headers)
      if (ToLower(k) == want) return v;
    return std::nullopt;
  }
  std::vector<std::string> HeaderValues(std::string_view name) const {
    const std::string want = ToLower(std::string(name));
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (ToLower(k) == want) out.push_back(v);
    return out;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;  // kept for the caller's message
    ::close(fd);
    errno = err;
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Waits until something accepts connections on `port`; false when nothing does in time.
inline bool WaitUntilAccepting(int port, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  for (auto end = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  return false;
}

// The local port of a connected socket.
inline int LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// One socket of the kernel's TCP tables: its state (1 ESTABLISHED, 10 LISTEN, ...) and the
// bytes in its send and receive queues (for a listening socket, the receive queue is the
// number of connections waiting to be accepted).
struct SocketEntry {
  int local_port = 0;
  int remote_port = 0;
  int state = 0;
  unsigned long tx_queue = 0;
  unsigned long rx_queue = 0;
};

inline std::vector<SocketEntry> SocketsOnPort(int local_port) {
  std::vector<SocketEntry> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      const size_t lc = local.rfind(':');
      const size_t rc = remote.rfind(':');
      const size_t qc = queues.find(':');
      if (lc == std::string::npos || rc == std::string::npos || qc == std::string::npos) continue;
      SocketEntry e;
      e.local_port = std::stoi(local.substr(lc + 1), nullptr, 16);
      if (e.local_port != local_port) continue;
      e.remote_port = std::stoi(remote.substr(rc + 1), nullptr, 16);
      e.state = std::stoi(state, nullptr, 16);
      e.tx_queue = std::stoul(queues.substr(0, qc), nullptr, 16);
      e.rx_queue = std::stoul(queues.substr(qc + 1), nullptr, 16);
      found.push_back(e);
    }
  }
  return found;
}

// Whether the process serving `port` has read every byte sent to it on the connections
// from `client_ports`: the kernel's receive queue of each of its ends is empty. A server
// that has read a request has parsed it and handed it on, so a test can order what it
// sends next after it without a sleep.
inline bool ServerReadAll(int port, const std::vector<int>& client_ports) {
  std::vector<bool> drained(client_ports.size(), false);
  for (const SocketEntry& e : SocketsOnPort(port)) {
    for (size_t i = 0; i < client_ports.size(); ++i) {
      if (client_ports[i] == e.remote_port && e.rx_queue == 0) drained[i] = true;
    }
  }
  return std::all_of(drained.begin(), drained.end(), [](bool d) { return d; });
}

// The server's end of the connection from `client_port`, if the kernel still has it.
inline std::optional<SocketEntry> ServerEnd(int port, int client_port) {
  for (const SocketEntry& e : SocketsOnPort(port)) {
    if (e.remote_port == client_port && e.state != 10) return e;
  }
  return std::nullopt;
}

// Whether no connection waits in the listening socket's accept queue on `port`.
inline bool AcceptQueueEmpty(int port) {
  for (const SocketEntry& e : SocketsOnPort(port)) {
    if (e.state == 10 && e.rx_queue != 0) return false;
  }
  return true;
}

// Polls `done` until it holds or `limit` passes; the short pause only paces the polling.
inline bool PollUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (done()) return true;
  }
  return done();
}

// A child process serving an engine of the test's own on a port it binds itself.
struct ForkedServer {
  pid_t pid = -1;  // -1 when no attempt got a listening child
  int port = 0;
};

// Forks `serve(port)` (which runs the engine and returns the listener's error text) until
// a child listens: a port picked as free can be taken by a parallel test before the child
// binds it, and the child that lost it is replaced by one on another port, as
// Server::Start does for the binary.
inline ForkedServer ForkServing(const std::function<std::string(int port)>& serve) {
  constexpr int kPortTaken = 3;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreePort();
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
      const std::string error = serve(port);
      ::_exit(error.find("address already in use") != std::string::npos ? kPortTaken : 1);
    }
    bool exited = false;
    bool retry = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        retry = WIFEXITED(status) && WEXITSTATUS(status) == kPortTaken;
        break;
      }
      if (ListensOn(pid, port)) return {pid, port};
    }
    if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!retry) return {};
  }
  return {};
}
inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Parses one answer from the front of `buf`; returns the number of bytes it used, or 0
// when `buf` does not yet hold a whole answer. `eof` means the peer has closed.
inline size_t ParseResponse(const std::string& buf, bool eof, Response& out) {
  size_t head_end = buf.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  Response r;
  std::istringstream head(buf.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  {
    std::istringstream sl(line);
    std::string version;
    sl >> version >> r.status;
  }
  std::optional<size_t> content_length;
  bool chunked = false;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (ToLower(name) == "content-length") content_length = std::stoul(value);
    if (ToLower(name) == "transfer-encoding" && ToLower(value).find("chunked") != std::string::npos)
      chunked = true;
    r.headers.emplace_back(std::move(name), std::move(value));
  }
  size_t body_start = head_end + 4;
  size_t used = 0;
  if (chunked) {
    size_t pos = body_start;
    std::string body;
    for (;;) {
      size_t eol = buf.find("\r\n", pos);
      if (eol == std::string::npos) return 0;
      size_t size = std::stoul(buf.substr(pos, eol - pos), nullptr, 16);
      pos = eol + 2;
      if (size == 0) {
        size_t end = buf.find("\r\n", pos);
        if (end == std::string::npos) return 0;
        used = end + 2;
        break;
      }
      if (buf.size() < pos + size + 2) return 0;
      body.append(buf, pos, size);
      pos += size + 2;
    }
    r.body = std::move(body);
  } else if (content_length) {
    if (buf.size() < body_start + *content_length) return 0;
    r.body = buf.substr(body_start, *content_length);
    used = body_start + *content_length;
  } else if (r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) {
    used = body_start;
  } else {
    if (!eof) return 0;
    r.body = buf.substr(body_start);
    used = buf.size();
  }
  r.raw = buf.substr(0, used);
  out = std::move(r);
  return used;
}

inline std::string BuildRequest(std::string_view method, std::string_view target,
                                std::string_view body, const Headers& headers, bool keep_alive) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false;
  for (const auto& [k, v] : headers)
    if (ToLower(k) == "host") has_host = true;
  if (!has_host) req.append("Host: 127.0.0.1\r\n");
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  if (!body.empty() || method == "POST" || method == "PUT")
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (!keep_alive) req.append("Connection: close\r\n");
  req.append("\r\n").append(body);
  return req;
}

// A keep-alive connection for several requests in a row.
class Connection {
 public:
  explicit Connection(int port) : fd_(ConnectLoopback(port)) {
    if (fd_ < 0) throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }

  bool SendRaw(std::string_view data) { return SendAll(fd_, data); }

  // Reads one answer; nothing when the connection closes first.
  std::optional<Response> ReadResponse() {
    for (;;) {
      Response r;
      size_t used = ParseResponse(buf_, eof_, r);
      if (used > 0) {
        buf_.erase(0, used);
        return r;
      }
      if (eof_) return std::nullopt;
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  Response Request(std::string_view method, std::string_view target, std::string_view body = {},
                   const Headers& headers = {}) {
    if (!SendRaw(BuildRequest(method, target, body, headers, true)))
      throw std::runtime_error("send failed");
    auto r = ReadResponse();
    if (!r) throw std::runtime_error("connection closed before an answer");
    return *r;
  }

  // True once the server has closed its side (reads return EOF).
  bool PeerClosed(int timeout_ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection that closes after the answer.
inline Response Request(int port, std::string_view method, std::string_view target,
                        std::string_view body = {}, const Headers& headers = {}) {
  int fd = ConnectLoopback(port);
  if (fd < 0) throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  SendAll(fd, BuildRequest(method, target, body, headers, false));
  std::string buf;
  char tmp[65536];
  Response r;
  for (;;) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
    if (ParseResponse(buf, false, r) > 0) break;
  }
  ::close(fd);
  if (r.status == 0) ParseResponse(buf, true, r);
  return r;
}

// Sends raw bytes and returns everything the server sent until it closed (or timeout).
inline std::string RawExchange(int port, std::string_view data, int timeout_ms = 5000) {
  int fd = ConnectLoopback(port);
  if (fd < 0) throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  SendAll(fd, data);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char tmp[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    out.append(tmp, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

using Env = std::map<std::string, std::string>;

// The server process. The environment starts from the test's own minus every variable the
// server reads, then `env` is applied; a value "\x01unset" removes a variable.
class Server {
 public:
  Server() : dir_(MakeTempDir()) {}
  ~Server() {
    Stop();
    std::error_code ec;
    if (!keep_dir_) std::filesystem::remove_all(dir_, ec);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Defaults: JWT_SECRET set, SERVER_MODE=test, PORT=a free port, DB_PATH in the temp dir.
  static Env DefaultEnv() {
    return {{"JWT_SECRET", "e2e-secret"}, {"SERVER_MODE", "test"}, {"TZ", "UTC"}};
  }

  const std::string& dir() const { return dir_; }
  std::string DbPath() const { return dir_ + "/data/wrenfold.db"; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  void KeepDir() { keep_dir_ = true; }
  // Limits the open descriptors of the next started process (soft and hard), 0 for no change.
  void SetFdLimit(rlim_t n) { fd_limit_ = n; }
  // Runs the next started process as this unprivileged user and group (file modes then
  // apply, which root ignores); the temporary directory is handed to that user. The binary is
  // copied into it, since the checkout may sit where that user cannot enter (a 0700 home).
  // Returns why that cannot work here (not root, privileges cannot be dropped, the temporary
  // directory is out of that user's reach), or "" when it can: a test skips with the reason.
  std::string RunAs(uid_t uid, gid_t gid) {
    if (::geteuid() != 0) return "needs root to run the server as another user";
    run_as_ = std::make_pair(uid, gid);
    const std::filesystem::path bin_dir = std::filesystem::path(dir_) / "bin";
    std::error_code ec;
    std::filesystem::create_directory(bin_dir, ec);
    const std::filesystem::path copy = bin_dir / std::filesystem::path(BinaryPath()).filename();
    if (!ec)
      std::filesystem::copy_file(BinaryPath(), copy,
                                 std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return "cannot copy the server binary into " + bin_dir.string() + ": " + ec.message();
    ::chmod(bin_dir.c_str(), 0755);
    ::chmod(copy.c_str(), 0755);
    binary_ = copy.string();
    if (::chown(dir_.c_str(), uid, gid) != 0) return "cannot hand " + dir_ + " to that user";
    return reachableAs(uid, gid, binary_);
  }

  // How Start picks a port when the settings name none (FreePort unless a test of the harness
  // itself changes it).
  void SetPortPicker(std::function<int()> picker) { port_picker_ = std::move(picker); }

  // Starts the server and waits until /health answers. Returns false when the process
  // exited or did not answer in time.
  bool Start(Env env = DefaultEnv()) {
    const bool pick_port = !env.count("PORT");
    if (!env.count("DB_PATH")) env["DB_PATH"] = DbPath();
    // A port picked as free can be taken by a parallel test before the server binds it. The
    // output of such a failed attempt is cut off again, so a test sees one start's output.
    const std::string out = dir_ + "/stdout.log";
    const std::string err = dir_ + "/stderr.log";
    const off_t out_size = sizeOf(out);
    const off_t err_size = sizeOf(err);
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (pick_port) env["PORT"] = std::to_string(port_picker_ ? port_picker_() : FreePort());
      if (StartOnce(env)) return true;
      if (!pick_port || pid_ > 0 || Stderr().find("address already in use") == std::string::npos)
        return false;
      if (::truncate(out.c_str(), out_size) != 0 || ::truncate(err.c_str(), err_size) != 0) {
        return false;
      }
    }
    return false;
  }

 private:
  static off_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  }

  bool StartOnce(const Env& env) {
    port_ = std::atoi(env.at("PORT").c_str());
    Spawn(env);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        expectNoLeaks();
        return false;
      }
      int fd = ConnectLoopback(port_);
      if (fd >= 0) {
        ::close(fd);
        Response r = Request(port_, "GET", "/health");
        // Another test's server may answer on a port this one then fails to bind: only an
        // answer from a socket of our own process counts.
        if (r.status == 200 && ListensOn(pid_, port_)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 public:
  // Runs the server until it exits by itself (start-up failures); returns its exit status,
  // or -1 when it was still running after `timeout` (it is then killed).
  int RunToExit(Env env, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    if (!env.count("DB_PATH")) env["DB_PATH"] = DbPath();
    Spawn(env);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        expectNoLeaks();
        return exit_status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    return -1;
  }

  // Stops the process it started (SIGTERM, then SIGKILL).
  void Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        expectNoLeaks();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Sends `sig` and waits up to `timeout` for the process to exit by itself; returns its
  // exit status (128 + signal when a signal ended it), or -1 when it was still running (it
  // is then killed).
  int StopAndWait(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    for (auto end = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        expectNoLeaks();
        return exit_status_;
      }
    }
    Stop(SIGKILL);
    return -1;
  }

  int exit_status() const { return exit_status_; }
  // Fails the running test when the sanitized server reported a leak as it exited (the
  // leak checker runs in every process the harness starts).
  void expectNoLeaks() const {
    const std::string err = Stderr();
    const size_t at = err.find("LeakSanitizer");
    if (at != std::string::npos) ADD_FAILURE() << "the server leaked:\n" << err.substr(at);
  }
  std::string Stdout() const { return ReadFile(dir_ + "/stdout.log"); }
  std::string Stderr() const { return ReadFile(dir_ + "/stderr.log"); }

  // Convenience: one request on a fresh connection.
  Response Do(std::string_view method, std::string_view target, std::string_view body = {},
              const Headers& headers = {}) const {
    return Request(port_, method, target, body, headers);
  }
  Response Get(std::string_view target, const Headers& headers = {}) const {
    return Do("GET", target, {}, headers);
  }
  Response Post(std::string_view target, std::string_view body, const Headers& headers = {}) const {
    return Do("POST", target, body, headers);
  }

  // The server's output, for failure messages.
  std::string Output() const {
    return "--- server stdout ---\n" + Tail(Stdout()) + "\n--- server stderr ---\n" +
           Tail(Stderr());
  }

 private:
  static std::string Tail(const std::string& s, size_t max = 8000) {
    return s.size() <= max ? s : "..." + s.substr(s.size() - max);
  }

  // Whether a process with this user and group can drop to them and run `path`.
  static std::string reachableAs(uid_t uid, gid_t gid, const std::string& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(uid, uid, uid) != 0)
        ::_exit(2);
      ::_exit(::access(path.c_str(), X_OK) == 0 ? 0 : 3);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
      return "cannot start a process to drop privileges";
    switch (WEXITSTATUS(status)) {
      case 0:
        return "";
      case 2:
        return "privileges cannot be dropped here (setresuid/setgroups refused)";
      default:
        return path + " is out of reach of uid " + std::to_string(uid) +
               " (a directory on its path is closed to that user; set TMPDIR elsewhere)";
    }
  }

  void Spawn(const Env& env) {
    static const char* kServerVars[] = {"SERVER_PORT",     "SERVER_MODE",      "DB_PATH",
                                        "JWT_SECRET",      "JWT_EXPIRE_HOURS", "PORT",
                                        "TRUSTED_PROXIES", "ADMIN_PASSWORD",   "IP_HASH_SALT"};
    std::map<std::string, std::string> full;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq == std::string::npos) continue;
      full[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* v : kServerVars) full.erase(v);
    static const char* kRateLimitVars[] = {
        "RATE_LIMIT",        "RATE_LIMIT_PASSWORDS", "RATE_LIMIT_POSTS",       "RATE_LIMIT_LIKES",
        "RATE_LIMIT_GUESTS", "RATE_LIMIT_ADDRESSES", "RATE_LIMIT_IPV6_PREFIX", "RATE_LIMIT_MAILS"};
    for (const char* v : kRateLimitVars) full.erase(v);
    for (const auto& [k, v] : env) {
      if (v == "\x01unset")
        full.erase(k);
      else
        full[k] = v;
    }
    std::vector<std::string> storage;
    for (const auto& [k, v] : full) storage.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : storage) envp.push_back(s.data());
    envp.push_back(nullptr);

    const std::string out = dir_ + "/stdout.log";
    const std::string err = dir_ + "/stderr.log";
    const std::string bin = binary_.empty() ? BinaryPath() : binary_;
    // Closed by the exec (or the child's exit): until then the child still holds this
    // process's descriptors, so Spawn returns only once it runs the binary.
    int exec_sync[2] = {-1, -1};
    const bool synced = ::pipe2(exec_sync, O_CLOEXEC) == 0;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (synced) ::close(exec_sync[0]);
      ::chdir(dir_.c_str());
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      if (fd_limit_ > 0) {
        rlimit lim{fd_limit_, fd_limit_};
        ::setrlimit(RLIMIT_NOFILE, &lim);
      }
      if (run_as_ && (::setgroups(0, nullptr) != 0 ||
                      ::setresgid(run_as_->second, run_as_->second, run_as_->second) != 0 ||
                      ::setresuid(run_as_->first, run_as_->first, run_as_->first) != 0)) {
        ::_exit(126);
      }
      char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
      ::execve(bin.c_str(), argv, envp.data());
      ::_exit(127);
    }
    if (synced) {
      ::close(exec_sync[1]);
      char byte;
      while (::read(exec_sync[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::close(exec_sync[0]);
    }
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::function<int()> port_picker_;
  int exit_status_ = -1;
  bool keep_dir_ = false;
  rlim_t fd_limit_ = 0;
  std::optional<std::pair<uid_t, gid_t>> run_as_;
  std::string binary_;  // the copy run by RunAs; empty runs BinaryPath()
};

// Open descriptors of the process; with `sockets_only`, just its sockets (the listener and
// client connections, not the database files that the connection pool keeps open).
inline size_t OpenFds(pid_t pid, bool sockets_only = false) {
  size_t n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (sockets_only) {
        char target[256] = {};
        const std::string link = dir + "/" + e->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
        if (std::string_view(target).rfind("socket:", 0) != 0) continue;
      }
      ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The answer body as a JSON value, read by the server's own reader; throws when it is not JSON.
inline json::Value ParseJSON(const std::string& body) {
  auto v = json::ParseFirst(body);
  if (!v) throw std::runtime_error("not JSON: " + v.error() + ": " + body);
  return *v;
}

inline const json::Value* Member(const json::Value& obj, std::string_view key) {
  for (const auto& [k, v] : obj.members)
    if (k == key) return &v;
  return nullptr;
}

// Follows a path of object keys, e.g. Path(v, {"user", "id"}).
inline const json::Value* Path(const json::Value& root,
                               std::initializer_list<std::string_view> keys) {
  const json::Value* cur = &root;
  for (auto k : keys) {
    if (!cur || cur->kind != json::Value::Kind::Object) return nullptr;
    cur = Member(*cur, k);
  }
  return cur;
}

// The text of a string member, or the written number; "" when absent.
inline std::string Text(const std::string& body, std::initializer_list<std::string_view> keys) {
  json::Value v = ParseJSON(body);
  const json::Value* m = Path(v, keys);
  return m ? m->text : std::string();
}

// Runs SQL on the database file (for fixtures that the API cannot make). Throws on error.
inline void ExecSQL(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("sql failed: " + msg + ": " + sql);
}

// Rows of a query as texts (NULL as "NULL").
inline std::vector<std::vector<std::string>> QuerySQL(const std::string& db_path,
                                                      const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    throw std::runtime_error("open failed");
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error("prepare failed: " + msg);
  }
  std::vector<std::vector<std::string>> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

inline std::string QueryScalar(const std::string& db_path, const std::string& sql) {
  auto rows = QuerySQL(db_path, sql);
  return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

// A user and the token that its registration or login answered with.
struct Account {
  uint64_t id = 0;
  std::string token;
};

// Registers a user (password "secret123") and returns its id and token.
inline Account Register(const Server& s, const std::string& username,
                        const std::string& password = "secret123") {
  std::string body = "{\"username\":\"" + username + "\",\"email\":\"" + username +
                     "@example.com\",\"password\":\"" + password + "\"}";
  Response r = s.Post("/api/auth/register", body);
  if (r.status != 201) throw std::runtime_error("register failed: " + r.body);
  Account a;
  a.token = Text(r.body, {"token"});
  a.id = std::stoull(Text(r.body, {"user", "id"}));
  return a;
}

inline Account Login(const Server& s, const std::string& username, const std::string& password) {
  Response r = s.Post("/api/auth/login",
                      "{\"username\":\"" + username + "\",\"password\":\"" + password + "\"}");
  if (r.status != 200) throw std::runtime_error("login failed: " + r.body);
  Account a;
  a.token = Text(r.body, {"token"});
  a.id = std::stoull(Text(r.body, {"user", "id"}));
  return a;
}

inline Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// A fixture with one running server; prints the server's output when a test fails.
class ServerTest : public ::testing::Test {
 protected:
  // Override to change the environment of the server the fixture starts.
  virtual Env Environment() { return Server::DefaultEnv(); }

  void SetUp() override { ASSERT_TRUE(server_.Start(Environment())) << server_.Output(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << server_.Output() << std::endl;
  }

  Server server_;
};

}  // namespace e2e
