/*
 * Runs real servers on loopback ports and queries them with the HTTP library's client. The tests
 * cover the three endpoints, the errors for unusable addresses, and stopping. Health answers are
 * compared as parsed trees, so key order and spacing in the text do not matter.
 */
#include "service/metrics/server.h"

#include <httplib.h>

#include <atomic>

#include <gtest/gtest.h>

#include "service/metrics/exposition.h"
#include "service/util/json/json.h"

namespace service::metrics {
namespace {

// Port 0 lets the system pick a free port, so tests do not collide. On failure the expectation is
// recorded and null returned, which callers must assert on before using the server.
std::unique_ptr<Server> MustListen(std::vector<Check> ready) {
  auto server = Server::Listen({.addr = "127.0.0.1:0", .ready = std::move(ready)});
  EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().Message());
  return server ? std::move(*server) : nullptr;
}

TEST(Server, AnswersMetricsAndLiveness) {
  auto server = MustListen({});
  ASSERT_NE(server, nullptr);
  httplib::Client client("127.0.0.1", server->Port());
  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), kContentType);
  // Pins the start of the body: a metric family written ahead of this one would fail the test.
  EXPECT_TRUE(metrics->body.starts_with("# HELP quillet_jobs_activated_total ")) << metrics->body;

  auto health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(*json::Unmarshal(health->body),
            json::Value({{"status", "ok"}, {"checks", {{"process", "ok"}}}}));
  EXPECT_EQ(client.Get("/nothing")->status, 404);
}

TEST(Server, ReadyOnlyWhenEveryCheckPasses) {
  // Atomic because the checks read it on a request thread while the test writes it. It is declared
  // before the server, so it is destroyed after the server has joined its threads.
  std::atomic<bool> redis_up{false};
  auto server = MustListen({{"gateway", [] { return errors::Result<void>{}; }},
                            {"redis",
                             [&]() -> errors::Result<void> {
                               if (redis_up) return {};
                               return errors::Fail("dial tcp 127.0.0.1:1: connection refused");
                             }},
                            {"thrower", [&]() -> errors::Result<void> {
                               // Covers the path where a check throws instead of returning an
                               // error; the exception's text must appear as its result.
                               if (!redis_up) throw std::runtime_error("boom");
                               return {};
                             }}});
  ASSERT_NE(server, nullptr);
  httplib::Client client("127.0.0.1", server->Port());
  auto down = client.Get("/readyz");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(*json::Unmarshal(down->body),
            json::Value({{"status", "unavailable"},
                         {"checks",
                          {{"gateway", "ok"},
                           {"redis", "dial tcp 127.0.0.1:1: connection refused"},
                           {"thrower", "boom"}}}}));
  // The same server must now answer 200, which shows that the checks run anew for each request.
  redis_up = true;
  auto up = client.Get("/readyz");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);
  EXPECT_EQ(*json::Unmarshal(up->body),
            json::Value({{"status", "ok"},
                         {"checks", {{"gateway", "ok"}, {"redis", "ok"}, {"thrower", "ok"}}}}));
}

TEST(Server, BadOrTakenAddressIsAClearError) {
  // In turn: no colon, an empty port, a port that is not a number, and one above 65535.
  for (const char* addr : {"9464", "127.0.0.1:", "127.0.0.1:http", "127.0.0.1:70000"}) {
    auto server = Server::Listen({.addr = addr, .ready = {}});
    ASSERT_FALSE(server.has_value()) << addr;
    EXPECT_EQ(server.error().Message(),
              fmt::format("metrics: address \"{}\" is not host:port", addr));
  }
  auto first = MustListen({});
  ASSERT_NE(first, nullptr);
  // The first server still holds this port, so the bind itself must fail although the address is
  // well formed.
  auto second = Server::Listen({.addr = first->Address(), .ready = {}});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "metrics: cannot listen on " + first->Address());
}

TEST(Server, StopEndsListeningAndMayRepeat) {
  auto server = MustListen({});
  ASSERT_NE(server, nullptr);
  const int port = server->Port();
  server->Stop();
  server->Stop();
  httplib::Client client("127.0.0.1", port);
  // The result is empty when no connection could be made, unlike an HTTP error, which would still
  // carry a response.
  EXPECT_FALSE(client.Get("/healthz"));
}

}  // namespace
}  // namespace service::metrics
