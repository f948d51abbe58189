#include <cstdlib>

#include <gtest/gtest.h>

#include "service/init/zeebe/zeebe.h"

namespace service::zeebe {
namespace {

const char* const kVariables[] = {"ZEEBE_ADDRESS",
                                  "ZEEBE_HOST",
                                  "ZEEBE_PORT",
                                  "ZEEBE_INSECURE_CONNECTION",
                                  "ZEEBE_CA_CERTIFICATE_PATH",
                                  "ZEEBE_KEEP_ALIVE"};

struct Case {
  const char* name;
  config::Zeebe cfg;
  std::vector<std::pair<const char*, const char*>> env;
  std::string address;
  bool plaintext;
  int64_t keepAliveMs;
  std::string error;  // non-empty: the text must contain it
};

TEST(ResolveSettings, EnvironmentTakesPrecedence) {
  const Case cases[] = {
      {"config only", {"gw:1234", true, 0}, {}, "gw:1234", true, 45000, ""},
      {"empty address", {"", false, 0}, {}, "0.0.0.0:26500", false, 45000, ""},
      {"ZEEBE_ADDRESS wins",
       {"gw:1", true, 0},
       {{"ZEEBE_ADDRESS", "zb:26501"}},
       "zb:26501",
       true,
       45000,
       ""},
      {"ZEEBE_ADDRESS without port",
       {"gw:1", true, 0},
       {{"ZEEBE_ADDRESS", "zb"}},
       "zb:26500",
       true,
       45000,
       ""},
      {"host and port",
       {"gw:1", true, 0},
       {{"ZEEBE_HOST", "h"}, {"ZEEBE_PORT", "9"}},
       "h:9",
       true,
       45000,
       ""},
      {"port only", {"gw:1", true, 0}, {{"ZEEBE_PORT", "9"}}, "gw:9", true, 45000, ""},
      {"insecure",
       {"gw:1", false, 0},
       {{"ZEEBE_INSECURE_CONNECTION", "true"}},
       "gw:1",
       true,
       45000,
       ""},
      {"secure",
       {"gw:1", true, 0},
       {{"ZEEBE_INSECURE_CONNECTION", "false"}},
       "gw:1",
       false,
       45000,
       ""},
      {"keep-alive ms", {"gw:1", true, 0}, {{"ZEEBE_KEEP_ALIVE", "1500"}}, "gw:1", true, 1500, ""},
      {"keep-alive s", {"gw:1", true, 0}, {{"ZEEBE_KEEP_ALIVE", "30s"}}, "gw:1", true, 30000, ""},
      {"bad keep-alive",
       {"gw:1", true, 0},
       {{"ZEEBE_KEEP_ALIVE", "soon"}},
       "",
       true,
       0,
       "ZEEBE_KEEP_ALIVE"},
      {"bad insecure",
       {"gw:1", true, 0},
       {{"ZEEBE_INSECURE_CONNECTION", "maybe"}},
       "",
       true,
       0,
       "ZEEBE_INSECURE_CONNECTION"},
  };
  for (const auto& c : cases) {
    for (const char* name : kVariables) unsetenv(name);
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    auto settings = ResolveSettings(c.cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(settings) << c.name;
      EXPECT_NE(settings.error().Message().find(c.error), std::string::npos) << c.name;
      continue;
    }
    ASSERT_TRUE(settings) << c.name << ": " << settings.error().Message();
    EXPECT_EQ(settings->Address, c.address) << c.name;
    EXPECT_EQ(settings->Plaintext, c.plaintext) << c.name;
    EXPECT_EQ(settings->KeepAlive.count(), c.keepAliveMs) << c.name;
  }
  for (const char* name : kVariables) unsetenv(name);
}

TEST(NewZeebe, ReportsSetUpFailureAndClosesOnce) {
  setenv("ZEEBE_CA_CERTIFICATE_PATH", "/nonexistent/ca.pem", 1);
  auto failed = NewZeebe({"127.0.0.1:1", false, 1});
  unsetenv("ZEEBE_CA_CERTIFICATE_PATH");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind("创建流程引擎客户端错误: open /nonexistent/ca.pem", 0),
            0u)
      << failed.error().Message();

  auto made = NewZeebe({"127.0.0.1:1", true, 1});
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->product->Close());
  EXPECT_FALSE(made->product->Close());
  made->cleanup();  // logs the close error and goes on
  auto completed = made->product->CompleteJob(std::chrono::system_clock::now(), 1, "{}");
  ASSERT_FALSE(completed);
}

}  // namespace
}  // namespace service::zeebe
