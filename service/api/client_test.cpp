#include "service/api/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "service/api/test_env.h"
#include "service/api/test_peer.h"

namespace service::api {
namespace {

using tools::platform_stub::RecordedRequest;
using tools::platform_stub::Rule;
using tools::platform_stub::StubServer;

// A canned answer on `path` for the next request.
Rule Answer(std::string path, int status, std::string body = "",
            std::string type = "application/json", int delay_ms = 0) {
  Rule rule;
  rule.Path = std::move(path);
  rule.Status = status;
  rule.Body = std::move(body);
  rule.ContentType = std::move(type);
  rule.DelayMs = delay_ms;
  return rule;
}

// Each test has its own stub, project and client, so recorded requests and cached tokens do not
// carry over from one test to the next.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto redis = testing::ConnectRedis();
    // The skip returns from SetUp at once, leaving redis_ and cleanup_ empty. TearDown still runs,
    // which is why it checks both.
    if (!redis) GTEST_SKIP() << redis.error().Message();
    redis_ = redis->product;
    cleanup_ = redis->cleanup;
    stub_.SetFixture({{"query", {{"results", json::Value::array()}}},
                      {"node", {{"n1", {{"id", "n1"}, {"name", "pump"}}}}},
                      {"systemVariable",
                       {{{"uid", "u1"}, {"type", "string"}, {"value", "x"}},
                        {{"uid", "u2"}, {"type", "number"}, {"value", 2}}}}});
    auto port = stub_.Start(0);
    ASSERT_TRUE(port) << port.error().Message();
    // Process id and test name keep parallel runs on one Redis from overwriting each other's
    // tokens, as in "api-test-4242-TimeLimitEndsASlowExchange".
    project_ = "api-test-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(testing::PutToken(*redis_, project_, "tok", testing::Now() + 3600));
    client_ = MakeClient(5);
  }
  void TearDown() override {
    // Dropping the token needs the Redis client, so it comes before cleanup_.
    if (redis_) testing::DropToken(*redis_, project_);
    stub_.Stop();
    if (cleanup_) cleanup_();
  }

  // Builds a client with an empty token table, so its first call must read the token from Redis.
  // The timeout is in seconds, and the stub must already be started because its address goes into
  // Host.
  std::shared_ptr<Client> MakeClient(int64_t timeout) {
    Config cfg;
    cfg.Host = stub_.Address();
    cfg.Timeout = timeout;
    return NewClient(redis_, cfg);
  }
  Headers ProjectHeaders() const { return {{"x-request-project", project_}}; }
  std::string Sent(size_t i, std::string_view header) const {
    auto requests = stub_.Requests();
    // Placeholder texts instead of a failure let EXPECT_EQ show in its own message whether the
    // request or just the header was missing.
    if (i >= requests.size()) return "<no request>";
    return requests[i].Header(header).value_or("<absent>");
  }
  // Waits for the start of the next second so that a few calls see the same Unix time.
  static void AlignToSecond() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The part of the current second already gone. At 12.300 s this is 0.300 s, so the sleep lasts
    // 0.702 s and ends at 13.002 s.
    const auto into = now - std::chrono::duration_cast<std::chrono::seconds>(now);
    std::this_thread::sleep_for(std::chrono::seconds(1) - into + std::chrono::milliseconds(2));
  }

  std::shared_ptr<redisdb::Client> redis_;
  std::function<void()> cleanup_;
  StubServer stub_;
  std::string project_;
  std::shared_ptr<Client> client_;
  json::Value result_;
};

TEST_F(ClientTest, SendsProjectTokenAndDefaultHeaders) {
  // With no project header the client falls back to the project "default", so a token must exist
  // under that very name.
  ASSERT_TRUE(testing::PutToken(*redis_, "default", "tok-default", testing::Now() + 3600));
  Headers headers;
  ASSERT_TRUE(client_->PostQuery(headers, json::Value::array(), result_));
  // The chosen project is also written back into the caller's map, not just sent.
  EXPECT_EQ(headers.at("x-request-project"), "default");
  EXPECT_EQ(Sent(0, "x-request-project"), "default");
  EXPECT_EQ(Sent(0, "Authorization"), "Bearer tok-default");
  EXPECT_EQ(Sent(0, "Content-Type"), "application/json");
  EXPECT_EQ(Sent(0, "Request-Type"), "service");
  EXPECT_EQ(Sent(0, "Accept"), "application/json");
  EXPECT_EQ(stub_.Requests()[0].Body, "[]");
  EXPECT_EQ(result_, json::Value({{"results", json::Value::array()}}));

  // The two headers are treated differently: a caller's Request-Type wins over the default, while
  // a caller's Authorization is replaced by the project's token.
  Headers own = {{"x-request-project", project_},
                 {"Request-Type", "custom"},
                 {"Authorization", "Basic c2VjcmV0"}};
  ASSERT_TRUE(client_->PostQuery(own, json::Value(), result_));
  EXPECT_EQ(Sent(1, "Request-Type"), "custom");
  EXPECT_EQ(Sent(1, "Authorization"), "Bearer tok");
  // A null value is sent as the JSON text null, not as an empty body.
  EXPECT_EQ(stub_.Requests()[1].Body, "null");
}

// The stored token is replaced between two calls, so the second Authorization header tells whether
// the client used its table or read Redis again.
TEST_F(ClientTest, TokenReusedUntilFiveSecondsBeforeExpiry) {
  // With 5 seconds left the token is still reused; with 4 it is read again. The expired one serves
  // the call that read it and is then replaced.
  const struct {
    int64_t expires_in;
    std::string second_sent;
  } cases[] = {{5, "Bearer first"}, {4, "Bearer second"}, {-100, "Bearer second"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    // A new client per case starts without a token; a shared one would still hold the token of the
    // case before.
    auto client = MakeClient(5);
    stub_.ClearRequests();
    // Without this a second could tick over between the two calls, turning 5 seconds left into 4
    // and changing the expected result.
    AlignToSecond();
    ASSERT_TRUE(testing::PutToken(*redis_, project_, "first", testing::Now() + c.expires_in));
    Headers headers = ProjectHeaders();
    // A token read just now is used even when it has already expired.
    ASSERT_TRUE(client->PostQuery(headers, json::Value::array(), result_));
    ASSERT_TRUE(testing::PutToken(*redis_, project_, "second", testing::Now() + 3600));
    ASSERT_TRUE(client->PostQuery(headers, json::Value::array(), result_));
    EXPECT_EQ(Sent(0, "Authorization"), "Bearer first");
    EXPECT_EQ(Sent(1, "Authorization"), c.second_sent);
  }
}

TEST_F(ClientTest, TokenFailuresSendNothing) {
  const std::string missing = project_ + "-missing";
  // This text is found in Redis but does not parse, so the lookup gets past the read and fails
  // while decoding.
  ASSERT_TRUE(testing::PutRawToken(*redis_, project_ + "-bad", "{not json"));
  const struct {
    std::string project, want_prefix;
  } cases[] = {{missing, "redis: nil"}, {project_ + "-bad", "token解析错误: "}};
  for (const auto& c : cases) {
    Headers headers = {{"x-request-project", c.project}};
    auto done = client_->FindUserById(headers, "u1", result_);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().Message().starts_with(c.want_prefix)) << done.error().Message();
    // A missing token must give exactly this text. The decoding error is followed by the parser's
    // own words, so for that case the prefix is enough.
    if (c.want_prefix == "redis: nil") {
      EXPECT_EQ(done.error().Message(), "redis: nil");
    }
  }
  testing::DropToken(*redis_, project_ + "-bad");
  EXPECT_TRUE(stub_.Requests().empty());
}

TEST_F(ClientTest, StatusAndContentTypeRules) {
  // A marker value shows whether the client wrote to the result or left it alone.
  const json::Value untouched = "untouched";
  // Status and content type are judged separately. 200, 201 and 204 succeed here, but 206 is an
  // error whose text is the trimmed body, even though that body is still decoded into the result.
  // A 200 of type text/plain succeeds and leaves the result as it was. JSON types match in either
  // letter case and with a suffix or parameters.
  const struct {
    int status;
    std::string body, type;
    std::optional<std::string> error;  // nullopt: success
    json::Value result;
  } cases[] = {
      {204, "", "application/json", std::nullopt, untouched},
      {206, R"({"a":1})", "application/json", R"({"a":1})", {{"a", 1}}},
      {404, "  \n not here \n ", "text/plain", "not here", untouched},
      {500, "", "", "", untouched},
      {200, R"({"x":2})", "application/vnd.x+json; charset=utf-8", std::nullopt, {{"x", 2}}},
      {201, "[1]", "TEXT/JSON-seq", std::nullopt, {1}},
      {200, R"({"x":2})", "text/plain", std::nullopt, untouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The rule answers one request, so each case queues its own just before its call.
    stub_.AddRule(Answer("core/user/u1", c.status, c.body, c.type));
    json::Value result = untouched;
    Headers headers = ProjectHeaders();
    auto done = client_->FindUserById(headers, "u1", result);
    EXPECT_EQ(done.has_value(), !c.error.has_value());
    if (c.error && !done) {
      EXPECT_EQ(done.error().Message(), *c.error);
    }
    EXPECT_EQ(result, c.result);
  }
  // A JSON answer that does not decode is the call's error.
  stub_.AddRule(Answer("core/user/u1", 200, "{oops"));
  Headers headers = ProjectHeaders();
  EXPECT_FALSE(client_->FindUserById(headers, "u1", result_));
}

TEST_F(ClientTest, RequestsGoToTheirPaths) {
  const json::Value q = {{"a", 1}};
  const json::Value data = {{"name", "n"}};
  // The JSON text {"a":1} percent-encoded: 7B and 7D are the braces, 22 the quotes and 3A the
  // colon.
  const std::string q_text = "query=%7B%22a%22%3A1%7D";
  using Call = std::function<Result<void>(Client&, Headers&, json::Value&)>;
  // Each row pairs a call with the exact method, path, raw query and body expected. Query strings
  // are compared in encoded form and in order, so archive must come before query. DelExtAll takes
  // its table name as a JSON value, and the number 5 becomes the segment "5".
  const struct {
    std::string name;
    Call call;
    std::string method, path, query, body;
  } cases[] = {
      {"FindNodeById",
       [](Client& c, Headers& h, json::Value& r) { return c.FindNodeById(h, "abc", r); }, "GET",
       "/core/node/_id/abc", "", ""},
      {"DelNodeById",
       [](Client& c, Headers& h, json::Value& r) { return c.DelNodeById(h, "abc", r); }, "DELETE",
       "/core/node/abc", "", ""},
      {"UpdateNodeById",
       [&](Client& c, Headers& h, json::Value& r) { return c.UpdateNodeById(h, "abc", data, r); },
       "PATCH", "/core/node/abc", "", R"({"name":"n"})"},
      {"FindUserById id with space and slash",
       [](Client& c, Headers& h, json::Value& r) { return c.FindUserById(h, "a b/c", r); }, "GET",
       "/core/user/a%20b%2Fc", "", ""},
      {"UpdateSettingById",
       [&](Client& c, Headers& h, json::Value& r) { return c.UpdateSettingById(h, data, r); },
       "PATCH", "/core/setting", "", R"({"name":"n"})"},
      {"ReplaceSettingById",
       [&](Client& c, Headers& h, json::Value& r) { return c.ReplaceSettingById(h, data, r); },
       "PUT", "/core/setting", "", R"({"name":"n"})"},
      {"FindWarnQuery",
       [&](Client& c, Headers& h, json::Value& r) { return c.FindWarnQuery(h, true, q, r); }, "GET",
       "/warning/warning", "archive=true&" + q_text, ""},
      {"FindWarnById",
       [](Client& c, Headers& h, json::Value& r) { return c.FindWarnById(h, "w1", false, r); },
       "GET", "/warning/warning/w1", "archive=false", ""},
      {"SaveManyExt",
       [&](Client& c, Headers& h, json::Value& r) { return c.SaveManyExt(h, "t", data, r); },
       "POST", "/ext/ext/t/many", "", R"({"name":"n"})"},
      {"DelManyExt",
       [&](Client& c, Headers& h, json::Value& r) { return c.DelManyExt(h, "t", q, r); }, "DELETE",
       "/ext/ext/many/t", q_text, ""},
      {"UpdateManyExt",
       [&](Client& c, Headers& h, json::Value& r) { return c.UpdateManyExt(h, "t", q, data, r); },
       "PATCH", "/ext/ext/many/t", q_text, R"({"name":"n"})"},
      {"DelExtAll", [](Client& c, Headers& h, json::Value& r) { return c.DelExtAll(h, 5, r); },
       "DELETE", "/ext/ext/5", "", ""},
      {"GetQuery", [&](Client& c, Headers& h, json::Value& r) { return c.GetQuery(h, q, r); },
       "GET", "/core/data/query", q_text, ""},
      {"PostLatest",
       [&](Client& c, Headers& h, json::Value& r) {
         // A JSON string is sent as the text it holds, so the body is [1] and not a quoted string.
         return c.PostLatest(h, json::Value("[1]"), r);
       },
       "POST", "/core/data/latest", "", "[1]"},
      {"ChangeCommand",
       [&](Client& c, Headers& h, json::Value& r) { return c.ChangeCommand(h, "d1", data, r); },
       "POST", "/driver/driver/d1/command", "", R"({"name":"n"})"},
      {"FindTagsById",
       [](Client& c, Headers& h, json::Value& r) { return c.FindTagsById(h, "n1", r); }, "GET",
       "/core/node/tag/n1", "", ""},
      {"FindGatewayByType",
       [](Client& c, Headers& h, json::Value& r) { return c.FindGatewayByType(h, "modbus", r); },
       "GET", "/gateway/gateway/type/modbus", "", ""},
      {"FindFlowTaskQuery",
       [&](Client& c, Headers& h, json::Value& r) { return c.FindFlowTaskQuery(h, q, r); }, "GET",
       "/flow/flowTask", q_text, ""},
      {"SaveHandler",
       [&](Client& c, Headers& h, json::Value& r) { return c.SaveHandler(h, data, r); }, "POST",
       "/event/eventHandler", "", R"({"name":"n"})"},
      {"ReplaceTableById",
       [&](Client& c, Headers& h, json::Value& r) { return c.ReplaceTableById(h, "t1", data, r); },
       "PUT", "/ext/table/t1", "", R"({"name":"n"})"},
  };
  for (const auto& c : cases) {
    stub_.ClearRequests();
    Headers headers = ProjectHeaders();
    json::Value result;
    (void)c.call(*client_, headers, result);  // the stub answers 404 where it has no record
    auto requests = stub_.Requests();
    // Must be an ASSERT, since the checks below index the first request.
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].Method, c.method) << c.name;
    EXPECT_EQ(requests[0].Path, c.path) << c.name;
    EXPECT_EQ(requests[0].RawQuery, c.query) << c.name;
    EXPECT_EQ(requests[0].Body, c.body) << c.name;
  }
}

// An id is one path segment: a "/" or ".." inside it neither adds nor climbs segments, and every
// path goes out exactly as built.
TEST_F(ClientTest, IdsAreOneSegmentAndPathsAreSentAsBuilt) {
  const std::string host = stub_.Address();
  using Call = std::function<Result<void>(Client&, Headers&, json::Value&)>;
  // Ids are escaped as a whole: the slash in "a/b" becomes %2F, so it stays inside one segment. An
  // id that merely contains dots, such as "..s", is accepted.
  const struct {
    std::string name;
    Call call;
    std::string path;  // empty: refused, nothing sent
  } cases[] = {
      {"FindNodeById climbing",
       [](Client& c, Headers& h, json::Value& r) { return c.FindNodeById(h, "../../user/x", r); },
       "/core/node/_id/..%2F..%2Fuser%2Fx"},
      {"FindUserById climbing past the root",
       [](Client& c, Headers& h, json::Value& r) { return c.FindUserById(h, "x/../../../y", r); },
       "/core/user/x%2F..%2F..%2F..%2Fy"},
      {"FindExtById table and id",
       [](Client& c, Headers& h, json::Value& r) { return c.FindExtById(h, "../core", "a/b", r); },
       "/ext/ext/..%2Fcore/a%2Fb"},
      {"ChangeCommand with an escape inside",
       [](Client& c, Headers& h, json::Value& r) {
         // The percent sign is escaped too, so "..%2F" goes out as "..%252F" and one decoding on
         // the server gives back the original id.
         return c.ChangeCommand(h, "..%2F", json::Value::object(), r);
       },
       "/driver/driver/..%252F/command"},
      {"DriverConfig",
       [](Client& c, Headers& h, json::Value&) -> Result<void> {
         // DriverConfig returns a string rather than filling a JSON result, so the lambda passes
         // on just success or the error to fit the common signature.
         auto got = c.DriverConfig(h, "d/..", "..s");
         if (!got) return errors::Fail(got.error());
         return {};
       },
       "/driver/driver/d%2F../..s/config"},
      {"generic Get with dot segments of the caller's own",
       [&](Client& c, Headers& h, json::Value& r) {
         // A path supplied by the caller through the generic operation is not normalised; its ".."
         // reaches the server as written.
         return c.Get(URL{.Scheme = "http", .Host = host, .Path = "core/a/../b", .RawQuery = ""}, h,
                      r);
       },
       "/core/a/../b"},
      {"FindUserById ..",
       [](Client& c, Headers& h, json::Value& r) { return c.FindUserById(h, "..", r); }, ""},
      {"DelNodeById empty",
       [](Client& c, Headers& h, json::Value& r) { return c.DelNodeById(h, "", r); }, ""},
      {"FindExtById .",
       [](Client& c, Headers& h, json::Value& r) { return c.FindExtById(h, "t", ".", r); }, ""},
      {"SaveManyExt ..",
       [](Client& c, Headers& h, json::Value& r) {
         return c.SaveManyExt(h, "..", json::Value::array(), r);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub_.ClearRequests();
    Headers headers = ProjectHeaders();
    json::Value result;
    auto done = c.call(*client_, headers, result);
    auto requests = stub_.Requests();
    // Segments that are empty or exactly "." or ".." are refused, because escaping cannot help:
    // servers may treat encoded dots as dot segments, and an empty segment would address the
    // parent collection.
    if (c.path.empty()) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().Message().starts_with("invalid path segment "))
          << done.error().Message();
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Path, c.path);
  }
}

// Answers every request with a JSON body of `total` bytes of white space, its length announced
// or not (the body then ends when the connection does). Counts what the client accepted.
class HugeAnswer {
 public:
  HugeAnswer(size_t total, bool announce) : total_(total), announce_(announce) {}
  std::string Address() const { return peer_.Address(); }
  // Counts bytes the socket took, which includes data still in buffers, so it can run ahead of
  // what the client has read. It adds up over the peer's life, so each instance serves one answer.
  size_t Sent() const { return sent_; }

 private:
  void Serve(int fd) {
    std::string request;
    // The end of the request headers is enough to start answering; the request body is not looked
    // at.
    if (!testing::TestPeer::ReadUntil(fd, request, "\r\n\r\n")) return;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    head += announce_ ? "Content-Length: " + std::to_string(total_) + "\r\n\r\n"
                      : "Connection: close\r\n\r\n";
    if (!testing::TestPeer::WriteAll(fd, head)) return;
    // White space may precede any JSON value, so the content gives the client no reason to stop
    // early; the size alone must do it.
    const std::string chunk(1 << 16, ' ');
    while (sent_ < total_) {
      const size_t n = std::min(chunk.size(), total_ - sent_);
      // A failed write means the client has hung up. Returning here leaves sent_ at the amount
      // accepted so far, which is what the test measures.
      if (!testing::TestPeer::WriteAll(fd, std::string_view(chunk).substr(0, n))) return;
      sent_ += n;
    }
    // Closing just the sending side marks the end of a body whose length was not announced.
    shutdown(fd, SHUT_WR);
  }

  const size_t total_;
  const bool announce_;
  // Atomic because the peer's callback adds to it while the test reads it.
  std::atomic<size_t> sent_ = 0;
  testing::TestPeer peer_{[this](int fd) { Serve(fd); }};
};

TEST_F(ClientTest, HugeAnswerIsRefusedWhileReading) {
  constexpr size_t kMB = 1 << 20;
  const std::string want = "answer body exceeds 64 MB (API.MaxBodySize)";
  for (bool announce : {false, true}) {
    SCOPED_TRACE(announce ? "announced length" : "no length");
    // 160 MB is well over the 64 MB that apply when MaxBodySize is not set, so a client that read
    // everything would be noticed.
    HugeAnswer peer(160 * kMB, announce);
    Config cfg;
    cfg.Host = peer.Address();
    cfg.Timeout = 120;  // the size, never the time, must end the read
    Headers headers = ProjectHeaders();
    auto done = NewClient(redis_, cfg)->PostQuery(headers, json::Value::array(), result_);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().Message().ends_with(want)) << done.error().Message();
    // The bound lies between the 64 MB limit and the full 160 MB, leaving 36 MB for data that was
    // written but sat unread in socket buffers.
    EXPECT_LT(peer.Sent(), 100 * kMB);
  }
}

TEST_F(ClientTest, MaxBodySizeSetsTheLimit) {
  constexpr size_t kMB = 1 << 20;
  // The limit is inclusive: with 1 MB, 1048576 bytes pass and 1048577 are refused, whether or not
  // the length was announced. A value of -1 must not act as a tiny limit, so 10 MB pass.
  const struct {
    int64_t max_mb;
    size_t body;
    bool announce, fits;
  } cases[] = {
      {1, kMB, true, true},       {1, kMB, false, true},     {1, kMB + 1, true, false},
      {1, kMB + 1, false, false}, {2, 2 * kMB, false, true}, {-1, 10 * kMB, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_mb << " MB, body " << c.body);
    HugeAnswer peer(c.body, c.announce);
    Config cfg;
    cfg.Host = peer.Address();
    cfg.MaxBodySize = c.max_mb;
    Headers headers = ProjectHeaders();
    auto done = NewClient(redis_, cfg)->PostQuery(headers, json::Value::array(), result_);
    ASSERT_FALSE(done);  // white space alone is no JSON
    // Every case ends in an error, so only the message tells a size refusal from a body that was
    // read whole and then failed to decode.
    const bool refused = done.error().Message().ends_with(" MB (API.MaxBodySize)");
    EXPECT_EQ(refused, !c.fits) << done.error().Message();
  }
}

// A cache peer that answers PING and HGET at once, except the HGET of `slow_field`: that answer
// waits until Release() (or 3 s, so that a stalled client cannot hang the test).
class SlowCache {
 public:
  explicit SlowCache(std::string slow_field) : slow_field_(std::move(slow_field)) {}
  // Release wakes a handler still waiting on changed_, so that Stop need not sit out the 3
  // seconds. Both happen while the mutex and the condition variable still exist.
  ~SlowCache() {
    Release();
    peer_.Stop();
  }
  std::string Address() const { return peer_.Address(); }
  // Whether the slow read arrived (within 10 s).
  bool WaitForSlowRead() {
    std::unique_lock lock(mu_);
    // The count is never reset, so this stays true once a first slow read has arrived.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return slow_reads_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // Becomes true once the held answer is let go, by Release or by the 3 second limit. While false,
  // whatever has finished did so without that answer.
  bool SlowAnswered() const { return slow_answered_; }

 private:
  // One command of the RESP protocol ("*<n>" then n bulk strings); empty at the end.
  static std::vector<std::string> ReadCommand(int fd, std::string& buffer) {
    // Takes one line off the front of the buffer and keeps the rest, since one read from the
    // socket may bring in more than a line.
    auto line = [&]() -> std::optional<std::string> {
      if (!testing::TestPeer::ReadUntil(fd, buffer, "\r\n")) return std::nullopt;
      const size_t end = buffer.find("\r\n");
      std::string text = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      return text;
    };
    auto count = line();
    // An empty list stands for a closed connection or malformed input, and ends the loop in Serve.
    if (!count || !count->starts_with('*')) return {};
    std::vector<std::string> args;
    for (int i = std::stoi(count->substr(1)); i > 0; --i) {
      auto size = line();
      if (!size) return {};
      const size_t n = std::stoul(size->substr(1));
      // The two extra bytes are the CRLF after each string. For HGET the size line is $4, so 6
      // bytes are awaited, 4 are kept and 6 are removed.
      if (!testing::TestPeer::ReadAtLeast(fd, buffer, n + 2)) return {};
      args.push_back(buffer.substr(0, n));
      buffer.erase(0, n + 2);
    }
    return args;
  }
  static std::string Bulk(const std::string& text) {
    return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
  }

  void Serve(int fd) {
    std::string buffer;
    for (auto args = ReadCommand(fd, buffer); !args.empty(); args = ReadCommand(fd, buffer)) {
      // The reply to everything except a three-part HGET, which covers the PING.
      std::string answer = "+PONG\r\n";
      if (args[0] == "HGET" && args.size() == 3) {
        // An HGET names a key and then a field; the field is the project whose token is wanted.
        if (args[2] == slow_field_) {
          std::unique_lock lock(mu_);
          ++slow_reads_;
          changed_.notify_all();
          // Waiting gives up the mutex, so Release, WaitForSlowRead and handlers of other
          // connections can go on meanwhile.
          changed_.wait_for(lock, std::chrono::seconds(3), [&] { return released_; });
          slow_answered_ = true;
        }
        // The same token, valid for an hour, is returned for whatever field is asked.
        answer = Bulk(json::Marshal(
            {{"tokenType", "Bearer"}, {"expiresAt", testing::Now() + 3600}, {"accessToken", "t"}}));
      }
      if (!testing::TestPeer::WriteAll(fd, answer)) return;
    }
  }

  const std::string slow_field_;
  std::mutex mu_;  // guards slow_reads_ and released_
  std::condition_variable changed_;
  int slow_reads_ = 0;
  bool released_ = false;
  std::atomic<bool> slow_answered_ = false;
  testing::TestPeer peer_{[this](int fd) { Serve(fd); }};
};

// Connects a cache client to `addr`.
std::shared_ptr<redisdb::Client> CacheAt(const std::string& addr) {
  config::Redis conf;
  conf.Addrs = std::vector<std::string>{addr};
  auto made = redisdb::NewRedisDB(conf);
  // Null when the connection fails, so callers assert on it before use.
  return made ? made->product : nullptr;
}

// A slow token read of one project holds up no other project's lookup.
TEST(TokenLookup, SlowReadStallsNoOtherProject) {
  SlowCache cache("slow");
  auto redis = CacheAt(cache.Address());
  ASSERT_TRUE(redis);
  auto client = NewClient(redis, Config{});
  std::thread slow([&] {
    auto token = client->FindToken("slow");
    EXPECT_TRUE(token) << token.error().Message();
  });
  // FAIL returns from the test, and destroying a thread that was not joined would terminate the
  // process. Hence the release and join first.
  if (!cache.WaitForSlowRead()) {
    cache.Release();
    slow.join();
    FAIL() << "the slow read never arrived";
  }
  auto other = client->FindToken("other");
  EXPECT_TRUE(other);
  // The second lookup has returned while the slow answer is still held back, which shows it did
  // not wait for that read.
  EXPECT_FALSE(cache.SlowAnswered()) << "the other project waited for the slow read";
  cache.Release();
  slow.join();
}

// Token reads run under the request's deadline, also while waiting for another lookup's read.
TEST(TokenLookup, ReadsEndAtTheDeadline) {
  SlowCache cache("slow");
  auto redis = CacheAt(cache.Address());
  ASSERT_TRUE(redis);
  Config cfg;
  // Turns off the client's own time limit, so just the deadline given to WithDeadline can end the
  // lookup.
  cfg.Timeout = -1;
  auto client = NewClient(redis, cfg);
  const std::string want = "token查询错误: context deadline exceeded";
  // This lookup does the cache read itself and must give up after 200 ms, long before the peer's 3
  // seconds are over.
  auto alone = client->WithDeadline(context::Clock::now() + std::chrono::milliseconds(200))
                   ->FindToken("slow");
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().Message(), want);

  // A second lookup without a deadline takes the read of the same project, so the view below,
  // which shares the token table, has to wait on it.
  std::thread slow([&] { (void)client->FindToken("slow"); });
  (void)cache.WaitForSlowRead();
  auto waiting = client->WithDeadline(context::Clock::now() + std::chrono::milliseconds(200))
                     ->FindToken("slow");
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().Message(), want);
  // Both timed lookups ended while the answer was still held, so the deadline ended them and not a
  // late reply.
  EXPECT_FALSE(cache.SlowAnswered());
  cache.Release();
  slow.join();
}

// A job's deadline ends its requests whatever Timeout says; past it nothing is sent.
TEST_F(ClientTest, DeadlineBoundsEveryRequest) {
  auto unlimited = MakeClient(-1);
  // Long enough for the request to leave on a slow, busy machine; the stub answers after 5 s.
  const auto shortly = [] { return context::Clock::now() + std::chrono::milliseconds(3000); };
  const struct {
    std::string name;
    std::function<std::optional<errors::Error>(Client&)> call;
  } cases[] = {
      {"PostQuery",
       [&](Client& c) -> std::optional<errors::Error> {
         Headers headers = ProjectHeaders();
         auto done = c.PostQuery(headers, json::Value::array(), result_);
         if (done) return std::nullopt;
         return done.error();
       }},
      {"FindProjectQuery without its own limit",
       [&](Client& c) -> std::optional<errors::Error> {
         Headers headers;
         return c.FindProjectQuery(headers, {}, {{"a", 1}}, result_).error;
       }},
  };
  ASSERT_TRUE(testing::PutToken(*redis_, "baseToken", "base", testing::Now() + 3600));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub_.ClearRequests();
    stub_.AddRule(Answer("core/data/query", 200, "{}", "application/json", 5000));
    stub_.AddRule(Answer("spm/project", 200, "{}", "application/json", 5000));
    auto error = c.call(*unlimited->WithDeadline(shortly()));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->Message().ends_with("\": context deadline exceeded")) << error->Message();
    // The request was sent, once; on a busy machine it may reach the stub only after the client
    // gave up on it.
    const auto sent_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stub_.Requests().empty() && std::chrono::steady_clock::now() < sent_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(stub_.Requests().size(), 1u);
  }
  testing::DropToken(*redis_, "baseToken");

  // Past the deadline: no request, and a view of a view keeps the earlier deadline.
  stub_.ClearRequests();
  auto past = unlimited->WithDeadline(context::Clock::now() - std::chrono::seconds(1))
                  ->WithDeadline(context::Clock::now() + std::chrono::hours(1));
  Headers headers = ProjectHeaders();
  auto done = past->PostQuery(headers, json::Value::array(), result_);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Message().ends_with("context deadline exceeded"))
      << done.error().Message();
  EXPECT_TRUE(stub_.Requests().empty());

  // A deadline further away than Timeout leaves Timeout in charge.
  stub_.AddRule(Answer("core/data/query", 200, "{}", "application/json", 3000));
  auto limited = MakeClient(1)->WithDeadline(context::Clock::now() + std::chrono::hours(1));
  done = limited->PostQuery(headers, json::Value::array(), result_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message().find("deadline"), std::string::npos) << done.error().Message();
}

TEST_F(ClientTest, TemplateLookupsReadFixtureRecords) {
  Headers headers = ProjectHeaders();
  ASSERT_TRUE(client_->FindNodeById(headers, "n1", result_));
  EXPECT_EQ(result_["name"], "pump");
  json::Value vars;
  // The filter picks one of the fixture's two variables. The answer is still an array, holding the
  // whole record.
  ASSERT_TRUE(client_->FindSystemVariableQuery(
      headers, {{"filter", {{"uid", "u2"}}}, {"project", {{"value", 1}}}}, vars));
  EXPECT_EQ(vars, json::Value::parse(R"([{"uid":"u2","type":"number","value":2}])"));
}

TEST_F(ClientTest, BadInputSendsNothing) {
  // The line break would end this header and begin another one on the wire, so the call must fail
  // before sending.
  Headers injected = {{"x-request-project", project_}, {"X-Note", "a\r\nX-Injected: 1"}};
  EXPECT_FALSE(client_->FindUserById(injected, "u1", result_));
  // This project has no token, yet the error expected is about NaN: the query is encoded before
  // the token is looked up.
  Headers headers = {{"x-request-project", project_ + "-no-token"}};
  auto done = client_->FindUserQuery(headers, {{"limit", std::nan("")}}, result_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "json: unsupported value: NaN");
  auto status = client_->FindProjectQuery(headers, {}, {{"x", INFINITY}}, result_);
  // A query that cannot be encoded is reported as 400, without any request.
  EXPECT_EQ(status.status, 400);
  EXPECT_TRUE(stub_.Requests().empty());
}

TEST_F(ClientTest, FindFlowTaskByIdReportsStatus) {
  // 204 counts as success here, and error texts are trimmed, so " busy " becomes "busy". Without a
  // token no request is made, and the caller gets 400 with the lookup's error.
  const struct {
    std::string project;
    std::optional<int> answer;
    int status;
    std::optional<std::string> error;
  } cases[] = {
      {project_, 204, 204, std::nullopt},
      {project_, 200, 200, std::nullopt},
      {project_, 409, 409, "busy"},
      {project_ + "-none", std::nullopt, 400, "redis: nil"},
  };
  for (const auto& c : cases) {
    // Queued only when a request will follow; for the project without a token the rule would be
    // left over.
    if (c.answer) stub_.AddRule(Answer("flow/flowTask/f1", *c.answer, " busy ", "text/plain"));
    Headers headers = {{"x-request-project", c.project}};
    json::Value result;
    auto got = client_->FindFlowTaskById(headers, "f1", result);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.error.has_value(), c.error.has_value());
    if (got.error && c.error) {
      EXPECT_EQ(got.error->Message(), *c.error);
    }
  }
}

TEST_F(ClientTest, DriverConfigReturnsRawBytes) {
  // Only 200 is a success, and its body is returned byte for byte, keeping the final newline. For
  // 201 and 204 the error is built from the status and the trimmed body, so "  word  " shows as
  // "word".
  const struct {
    int status;
    std::string body;
    Result<std::string> want;
  } cases[] = {
      {200, "", std::string()},
      {200, "a: 1\n", std::string("a: 1\n")},
      {201, "  word  ", errors::Fail("请求状态:201,响应:word")},
      {204, "", errors::Fail("请求状态:204,响应:")},
  };
  for (const auto& c : cases) {
    stub_.ClearRequests();
    stub_.AddRule(Answer("driver/driver/d1/s1/config", c.status, c.body));
    // The caller's Content-Type is overridden with application/json, while unrelated headers such
    // as X-Other pass through.
    Headers headers = {
        {"x-request-project", project_}, {"Content-Type", "text/plain"}, {"X-Other", "1"}};
    auto got = client_->DriverConfig(headers, "d1", "s1");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.status;
    if (got)
      EXPECT_EQ(*got, *c.want);
    else
      EXPECT_EQ(got.error().Message(), c.want.error().Message());
    EXPECT_EQ(Sent(0, "Content-Type"), "application/json");
    EXPECT_EQ(Sent(0, "X-Other"), "1");
    EXPECT_EQ(Sent(0, "Authorization"), "Bearer tok");
  }
}

TEST_F(ClientTest, FindProjectQueryUsesBaseTokenAndOnlyCallerHeaders) {
  // This name is shared by all tests rather than unique to one, so a token left by another run is
  // removed first.
  testing::DropToken(*redis_, "baseToken");
  Headers headers = {{"X-Trace", "t1"}};
  json::Value result = "untouched";
  auto got = client_->FindProjectQuery(headers, std::chrono::seconds(2), {{"a", 1}}, result);
  // Having no base token is not an error here: the call reports 200, sends nothing and leaves the
  // result alone.
  EXPECT_EQ(got.status, 200);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(result, "untouched");
  EXPECT_TRUE(stub_.Requests().empty());

  // The same client finds the token now, so the earlier miss was not remembered.
  ASSERT_TRUE(testing::PutToken(*redis_, "baseToken", "base", testing::Now() + 3600));
  // Unlike FindFlowTaskById, a 204 is an error here, with an empty text because the body is empty.
  const struct {
    int answer, status;
    std::optional<std::string> error;
  } cases[] = {{200, 200, std::nullopt}, {204, 204, ""}, {403, 403, "no"}};
  for (const auto& c : cases) {
    stub_.ClearRequests();
    stub_.AddRule(Answer("spm/project", c.answer, c.answer == 204 ? "" : "no", "text/plain"));
    got = client_->FindProjectQuery(headers, std::chrono::seconds(2), {{"a", 1}}, result);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.error.has_value(), c.error.has_value());
    if (got.error && c.error) {
      EXPECT_EQ(got.error->Message(), *c.error);
    }
    ASSERT_EQ(stub_.Requests().size(), 1u);
    EXPECT_EQ(stub_.Requests()[0].RawQuery, "query=%7B%22a%22%3A1%7D");
    EXPECT_EQ(Sent(0, "Authorization"), "Bearer base");
    EXPECT_EQ(Sent(0, "X-Trace"), "t1");
    // The default headers other operations add are left out; besides Authorization, the caller's
    // own X-Trace is what is checked to arrive.
    EXPECT_EQ(Sent(0, "x-request-project"), "<absent>");
    EXPECT_EQ(Sent(0, "Request-Type"), "<absent>");
  }
  // A failed exchange is 500.
  stub_.AddRule(Answer("spm/project", 200, "{}", "application/json", 3000));
  // The call's own 300 ms limit applies although the client allows 5 seconds, and the answer would
  // take 3.
  got = client_->FindProjectQuery(headers, std::chrono::milliseconds(300), {{"a", 1}}, result);
  EXPECT_EQ(got.status, 500);
  testing::DropToken(*redis_, "baseToken");
}

TEST_F(ClientTest, TimeLimitEndsASlowExchange) {
  auto client = MakeClient(1);
  // The answer takes 3 seconds against a limit of 1, so the exchange must be cut off.
  stub_.AddRule(Answer("core/data/query", 200, "{}", "application/json", 3000));
  Headers headers = ProjectHeaders();
  auto done = client->PostQuery(headers, json::Value::array(), result_);
  ASSERT_FALSE(done);
  // The error names the full URL, so a log line alone shows which call ran out of time.
  EXPECT_NE(done.error().Message().find("http://" + stub_.Address() + "/core/data/query"),
            std::string::npos)
      << done.error().Message();
  // The next request on the same thread is unaffected.
  ASSERT_TRUE(client->PostQuery(headers, json::Value::array(), result_));
}

TEST_F(ClientTest, DefaultAddressIsTheServiceOnPort9000) {
  Config cfg;  // empty Schema and Host, Timeout 0
  // The first segment of the path, "core", selects the entry. With no scheme or Host set, http and
  // port 9000 are filled in.
  cfg.ServiceHosts = {{"core", "127.0.0.1"}};
  auto client = NewClient(redis_, cfg);
  Headers headers = ProjectHeaders();
  auto done = client->FindUserById(headers, "u1", result_);
  ASSERT_FALSE(done);  // nothing listens on 127.0.0.1:9000 in the tests
  // Just the method and URL are compared, since the text after them depends on the system's
  // connection error.
  EXPECT_TRUE(done.error().Message().starts_with("GET \"http://127.0.0.1:9000/core/user/u1\""))
      << done.error().Message();
}

TEST_F(ClientTest, ConcurrentUseFromFourThreads) {
  constexpr int kThreads = 4, kCalls = 50;
  // Atomic because all four threads may add to it.
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        // Each call needs its own map, because the client writes the project, token and default
        // headers into it; sharing one would be a data race.
        Headers headers = ProjectHeaders();
        json::Value result;
        if (!client_->PostQuery(headers, json::Value::array(), result) ||
            !result.contains("results")) {
          ++failures;
        }
      }
    });
  }
  // Joining first makes sure every call has ended before the failures and recorded requests are
  // read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  auto requests = stub_.Requests();
  // 4 threads times 50 calls make 200 requests; fewer would mean a lost call, more a repeated one.
  ASSERT_EQ(requests.size(), size_t{kThreads * kCalls});
  for (const auto& request : requests) EXPECT_EQ(request.Header("Authorization"), "Bearer tok");
}

}  // namespace
}  // namespace service::api
