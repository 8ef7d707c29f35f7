// libcurl is loaded only when a notification setting needs it, so a server without them does
// not carry its dependency tree; when it cannot be loaded, notifications are named as off.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/harness.h"

namespace {

using e2e::Server;

bool mapsLibcurl(const Server& s) {
  return e2e::ReadFile("/proc/" + std::to_string(s.pid()) + "/maps").find("libcurl") !=
         std::string::npos;
}

e2e::Env withWebhook() {
  e2e::Env env = Server::DefaultEnv();
  env["NOTIFY_WEBHOOK_URL"] = "http://127.0.0.1:9/hook";
  env["NOTIFY_WEBHOOK_SECRET"] = "s3cret";
  return env;
}

TEST(NotifyLibrary, LoadedOnlyWhenANotificationIsConfigured) {
  Server plain;
  ASSERT_TRUE(plain.Start()) << plain.Output();
  EXPECT_FALSE(mapsLibcurl(plain));
  EXPECT_EQ(plain
                .Post("/api/auth/register",
                      R"({"username":"alice","email":"a@example.com","password":"secret123"})")
                .status,
            201);
  EXPECT_FALSE(mapsLibcurl(plain)) << "nothing needed it";

  Server notifying;
  ASSERT_TRUE(notifying.Start(withWebhook())) << notifying.Output();
  EXPECT_TRUE(mapsLibcurl(notifying));
}

TEST(NotifyLibrary, AnUnusableLibraryIsNamedAndSwitchesNotificationsOff) {
  Server s;
  // A library of that name without libcurl's functions, found first on the search path.
  const std::filesystem::path fake = std::filesystem::path(s.dir()) / "fakelib";
  std::filesystem::create_directories(fake);
  std::string libz;
  for (const char* p : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"})
    if (std::filesystem::exists(p)) libz = p;
  if (libz.empty()) GTEST_SKIP() << "no libz.so.1 to stand in for libcurl";
  std::filesystem::copy_file(libz, fake / "libcurl.so.4");
  e2e::Env env = withWebhook();
  env["LD_LIBRARY_PATH"] = fake.string();
  ASSERT_TRUE(s.Start(env)) << s.Output();
  const std::string err = s.Stderr();
  EXPECT_NE(err.find("libcurl could not be loaded (libcurl.so.4 has no curl_global_init): no "
                     "notification is sent"),
            std::string::npos)
      << err;
  // The server serves as without notifications.
  EXPECT_EQ(s.Get("/health").status, 200);
}

}  // namespace
