// Every way out of the server frees what it holds: the sanitized build's leak checker runs
// at exit (the harness leaves it on), and a leak turns the exit status and standard error.

#include <string>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

bool Leaked(const Server& server) {
  return server.Stderr().find("LeakSanitizer") != std::string::npos;
}

TEST(CleanExit, StopAfterServingExitsZeroWithNothingLeaked) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  const Account alice = Register(server, "alice");
  ASSERT_EQ(
      server.Post("/api/comments", R"({"post_id":"p","content":"hello"})", Bearer(alice.token))
          .status,
      201);
  ASSERT_EQ(server.Post("/api/likes", R"({"post_id":"p"})").status, 200);
  ASSERT_EQ(server.Get("/api/comments?post_id=p").status, 200);
  ASSERT_EQ(server.Get("/api/micros").status, 200);

  EXPECT_EQ(server.StopAndWait(SIGTERM), 0) << server.Output();
  EXPECT_FALSE(Leaked(server)) << server.Output();
  EXPECT_NE(server.Stderr().find("Server stopped"), std::string::npos) << server.Output();
}

TEST(CleanExit, FailedListenerExitsOneWithNothingLeaked) {
  struct Case {
    const char* name;
    bool taken;  // the port is held by another socket
    const char* port;
  } cases[] = {{"port in use", true, ""}, {"invalid port", false, "70000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server holder;
    if (c.taken) {
      ASSERT_TRUE(holder.Start()) << holder.Output();
    }
    Server server;
    Env env = Server::DefaultEnv();
    env["PORT"] = c.taken ? std::to_string(holder.port()) : c.port;
    EXPECT_EQ(server.RunToExit(env), 1) << server.Output();
    EXPECT_FALSE(Leaked(server)) << server.Output();
    EXPECT_NE(server.Stderr().find("Failed to start server"), std::string::npos) << server.Output();
  }
}

}  // namespace
}  // namespace e2e
