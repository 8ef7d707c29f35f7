// The harness counts a server as started only when the answer comes from its own socket: a
// parallel test's server answering on the same port must not pass for it.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"

namespace {

// Listens on a port and answers every request with a 200 /health body, as another
// test's server would.
class ForeignServer {
 public:
  ForeignServer() {
    // Bound as the server binds (every address, IPv4 and IPv6), so the server's own bind of
    // that port fails, as when two tests were handed the same free port.
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1, zero = 0;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin6_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[4096];
        (void)!::read(c, buf, sizeof buf);
        const std::string body = R"({"message":"Wrenfold API is running","status":"ok"})";
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!::write(c, answer.data(), answer.size());
        ::close(c);
      }
    });
  }
  ~ForeignServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HarnessStart, AnotherProcessAnsweringOnThePortIsNotTakenForTheServer) {
  ForeignServer other;
  e2e::Server server;
  e2e::Env env = e2e::Server::DefaultEnv();
  env["PORT"] = std::to_string(other.port());
  EXPECT_FALSE(server.Start(env)) << "the other listener's answer was taken for the server's\n"
                                  << server.Output();
  EXPECT_NE(server.Stderr().find("address already in use"), std::string::npos) << server.Output();

  // Without a fixed port the harness picks another and the server starts.
  e2e::Server picked;
  ASSERT_TRUE(picked.Start()) << picked.Output();
  EXPECT_TRUE(e2e::ListensOn(picked.pid(), picked.port()));
  EXPECT_NE(picked.port(), other.port());
}

// When the picked port was taken in the meantime, the harness starts the server again on
// another; the output then holds that one start, not the failed attempt before it.
TEST(HarnessStart, ARetryOnAnotherPortLeavesTheOutputOfOneStart) {
  ForeignServer other;
  e2e::Server server;
  int picks = 0;
  server.SetPortPicker([&] { return picks++ == 0 ? other.port() : e2e::FreePort(); });
  ASSERT_TRUE(server.Start()) << server.Output();
  // At least one retry; a free port picked for it can be taken by another process too.
  EXPECT_GE(picks, 2);
  EXPECT_NE(server.port(), other.port());
  const std::string out = server.Stdout();
  const std::string err = server.Stderr();
  size_t starts = 0;
  for (size_t at = 0; (at = err.find("Server starting", at)) != std::string::npos; ++at) ++starts;
  for (size_t at = 0; (at = out.find("Server starting", at)) != std::string::npos; ++at) ++starts;
  EXPECT_EQ(starts, 1u) << server.Output();
  EXPECT_EQ(err.find("address already in use"), std::string::npos) << server.Output();
}

}  // namespace
