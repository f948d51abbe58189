// Failing peers around the real quillet binary, started as an operator starts it: a platform that
// is slow, breaks off, answers garbage, too much or 5xx; a cache that goes away mid-run and comes
// back; a gateway that restarts; a document store that is absent at start-up. Every job
// completes or fails with a clear message, nothing hangs, and nothing is lost: each job queued
// gets exactly one answer, or stays pending at the gateway when the service never took it.
#include <sys/wait.h>

#include <iostream>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "cmd/quillet/test_jobs.h"
#include "cmd/quillet/test_process.h"
#include "service/api/test_env.h"
#include "service/init/redisdb/test_redis_server.h"
#include "tools/gateway-double/gateway_double.h"
#include "tools/platform-stub/stub_server.h"

namespace {

using namespace quillet_test;
namespace api = service::api;
using service::redisdb::testing::RedisServer;
using tools::gateway_double::GatewayDouble;
using tools::gateway_double::Record;
using tools::platform_stub::Rule;
using tools::platform_stub::StubServer;

constexpr int kProjects = 3;
constexpr int kApiTimeoutSeconds = 2;
constexpr int kMaxBodyMb = 1;

// True when `message` is `want`, or starts with it when `want` ends in "…".
bool MessageIs(const std::string& message, const std::string& want) {
  const std::string ellipsis = "…";
  if (!want.ends_with(ellipsis)) return message == want;
  return message.starts_with(want.substr(0, want.size() - ellipsis.size()));
}

// One service for the suite, with a cache of its own that the tests stop and start, the platform
// stub (small answer limit, short timeout) and the gateway double.
class QuilletPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ServiceSettings settings;
    if (!settings.HaveTestServers()) return;
    redis_ = std::make_unique<RedisServer>(UnusedPort());
    if (std::string error = redis_->Start(); !error.empty()) {
      setup_error_ = error;
      return;
    }
    stub_ = std::make_unique<StubServer>(tools::platform_stub::Options{Fixture(), {}});
    gateway_ = std::make_unique<GatewayDouble>();
    for (int i = 0; i < kProjects; ++i) stub_->AddToken(Token(i));
    if (!stub_->Start() || !gateway_->Start() || !PutTokens()) {
      setup_error_ = "cannot start the platform stub or the gateway double, or write the tokens";
      return;
    }
    dir_ = fs::temp_directory_path() / ("quillet_peers_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    settings.redis = redis_->Addr();
    settings.api_host = stub_->Address();
    settings.api_timeout = kApiTimeoutSeconds;
    settings.max_body_mb = kMaxBodyMb;
    settings.gateway = gateway_->Address();
    std::ofstream(dir_ / "app.yaml") << settings.Text();
    quillet_ = std::make_unique<Process>(dir_, std::vector<std::string>{"-c", "./app.yaml"});
  }

  static void TearDownTestSuite() {
    if (quillet_) {
      EXPECT_EQ(quillet_->StopWith(SIGTERM), 0) << quillet_->Stderr();
    }
    quillet_.reset();
    gateway_.reset();
    stub_.reset();
    redis_.reset();
    if (dir_.empty()) return;
    // The service's log stays for a look when something failed.
    if (::testing::UnitTest::GetInstance()->current_test_suite()->failed_test_count() > 0) {
      std::cerr << "quillet's log kept in " << (dir_ / "q.log").string() << "\n";
    } else {
      fs::remove_all(dir_);
    }
  }

  void SetUp() override {
    if (!setup_error_.empty()) FAIL() << setup_error_;
    if (!quillet_) GTEST_SKIP() << "needs the test servers (QUILLET_MONGO_URI, …)";
    ASSERT_TRUE(quillet_->Running()) << quillet_->Stderr();
    stub_->ClearRules();
  }

  // Writes every project's token into the cache, as the platform's token writer does.
  static bool PutTokens() {
    service::config::Redis conf;
    conf.Addrs = std::vector<std::string>{redis_->Addr()};
    auto cache = service::redisdb::NewRedisDB(conf);
    if (!cache) return false;
    bool written = true;
    for (int i = 0; i < kProjects; ++i) {
      written =
          api::testing::PutToken(*cache->product, Project(i), Token(i), api::testing::Now() + 3600)
              .has_value() &&
          written;
    }
    if (cache->cleanup) cache->cleanup();
    return written;
  }

  static int64_t AddJob(const json::Value& settings, json::Value variables = json::Value::object(),
                        int project = 0) {
    return gateway_->AddJob(HistoryJob(settings, std::move(variables), project));
  }

  // `count` jobs whose history query the platform answers from the fixture, over the projects.
  static std::vector<int64_t> AddPlainJobs(int count) {
    std::vector<int64_t> keys;
    for (int i = 0; i < count; ++i)
      keys.push_back(AddJob(QueryWith("_.sum([1, 2])"), json::Value::object(), i % kProjects));
    return keys;
  }

  // The one answer of each of `keys`, once every one has arrived; a job answered twice or not at
  // all fails the test.
  static std::map<int64_t, Record> AnsweredOnce(const std::vector<int64_t>& keys) {
    const std::set<int64_t> wanted(keys.begin(), keys.end());
    auto answers = [&] {
      std::multimap<int64_t, Record> found;
      for (const Record& record : gateway_->Records()) {
        if (wanted.contains(record.key)) found.emplace(record.key, record);
      }
      return found;
    };
    Eventually(
        [&] {
          std::set<int64_t> answered;
          for (const auto& [key, record] : answers()) answered.insert(key);
          return answered.size() == wanted.size();
        },
        std::chrono::seconds(90));
    const auto found = answers();
    std::map<int64_t, Record> once;
    for (int64_t key : wanted) {
      EXPECT_EQ(found.count(key), 1u) << "job " << key;
      if (auto it = found.find(key); it != found.end()) once.emplace(key, it->second);
    }
    return once;
  }

  static void ExpectCompleted(const std::vector<int64_t>& keys) {
    auto answers = AnsweredOnce(keys);
    ASSERT_EQ(answers.size(), keys.size());
    for (const auto& [key, record] : answers) {
      EXPECT_EQ(record.kind, Record::Kind::Completed) << key << ": " << record.message;
    }
  }

  static inline fs::path dir_;
  static inline std::string setup_error_;
  static inline std::unique_ptr<RedisServer> redis_;
  static inline std::unique_ptr<StubServer> stub_;
  static inline std::unique_ptr<GatewayDouble> gateway_;
  static inline std::unique_ptr<Process> quillet_;
};

TEST_F(QuilletPeers, FailingPlatformFailsOnlyItsOwnJobs) {
  const std::string answer = json::Marshal(Fixture()["query"]);
  const std::string query = "POST \"http://" + stub_->Address() + "/core/data/query\": ";
  const std::string by_lookup_failed =
      "变量替换错误: 替换变量数据错误: 查询数据库数据错误: 查询资产错误: GET \"http://" +
      stub_->Address() + "/core/node/_id/n3\": …";
  const json::Value by_lookup = QueryWith("${dev.#$node.name}");
  const json::Value device = {{"dev", {{"#$node", NodeRef("n3")}}}};
  auto history = [](int status, std::string body, std::string type, int delay_ms = 0,
                    int cut_after = -1) {
    return Rule{.Method = "POST",
                .Path = "core/data/query",
                .Status = status,
                .Body = std::move(body),
                .ContentType = std::move(type),
                .DelayMs = delay_ms,
                .Times = 1,
                .CutAfter = cut_after};
  };
  auto node = [](int delay_ms, int cut_after) {
    return Rule{.Method = "GET",
                .Path = "core/node/_id/n3",
                .Status = 200,
                .Body = R"({"id": "n3", "name": "name-n3"})",
                .ContentType = "application/json",
                .DelayMs = delay_ms,
                .Times = 1,
                .CutAfter = cut_after};
  };
  struct Case {
    const char* name;
    Rule rule;
    json::Value settings;
    std::string message;   // the whole message, or its start when it ends in "…"
    std::string contains;  // a part of the message
    json::Value variables = json::Value::object();
  };
  const Case cases[] = {
      // The stub would answer after 30 s; the job fails when the API timeout runs out.
      {"slower than the timeout", history(200, answer, "application/json", 30000), QueryWith("x"),
       "处理结果错误: " + query + "…", "Operation timed out after"},
      {"connection closed mid-answer", history(200, answer, "application/json", 0, 10),
       QueryWith("x"), "处理结果错误: " + query + "…", "transfer closed with"},
      {"garbage typed as JSON", history(200, "<html>busy</html>", "application/json"),
       QueryWith("x"), "处理结果错误: [json.exception.parse_error.101] parse error…", ""},
      {"body over API.MaxBodySize",
       history(200, std::string(kMaxBodyMb * 2 << 20, ' '), "application/json"), QueryWith("x"),
       "处理结果错误: " + query + "answer body exceeds 1 MB (API.MaxBodySize)", ""},
      {"500 with a text", history(500, "history down\n", "text/plain"), QueryWith("x"),
       "处理结果错误: history down", ""},
      {"503 with the platform's error",
       history(503, R"({"code":500,"message":"服务器发生错误"})", "application/json"),
       QueryWith("x"), R"(处理结果错误: {"code":500,"message":"服务器发生错误"})", ""},
      // An unsuccessful answer's error is its body, so an empty one gives an empty cause.
      {"502 without a body", history(502, "", ""), QueryWith("x"), "处理结果错误: ", ""},
      {"lookup slower than the timeout", node(30000, -1), by_lookup, by_lookup_failed,
       "Operation timed out after", device},
      {"lookup closed mid-answer", node(0, 5), by_lookup, by_lookup_failed, "transfer closed with",
       device},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->AddRule(c.rule);
    auto answer_of = AnsweredOnce({AddJob(c.settings, c.variables)});
    ASSERT_EQ(answer_of.size(), 1u);
    const Record& record = answer_of.begin()->second;
    EXPECT_EQ(record.kind, Record::Kind::Failed);
    EXPECT_EQ(record.retries, 2);
    EXPECT_TRUE(MessageIs(record.message, c.message)) << record.message;
    EXPECT_NE(record.message.find(c.contains), std::string::npos) << record.message;
    stub_->ClearRules();
    // The next jobs find the platform well again.
    ExpectCompleted(AddPlainJobs(2));
  }
  // A 200 answer that is not typed as JSON is not read: the job completes with no results.
  stub_->AddRule(history(200, "<html>busy</html>", "text/html"));
  auto answer_of = AnsweredOnce({AddJob(QueryWith("x"))});
  ASSERT_EQ(answer_of.size(), 1u);
  ASSERT_EQ(answer_of.begin()->second.kind, Record::Kind::Completed);
  auto variables = json::Unmarshal(answer_of.begin()->second.variables);
  ASSERT_TRUE(variables);
  EXPECT_EQ((*variables)["step"]["results"], json::Value::array()) << json::Marshal(*variables);
  EXPECT_TRUE(quillet_->Running());
}

TEST_F(QuilletPeers, CacheStoppedMidRunFailsJobsUntilItIsBack) {
  // Jobs at once leave several pooled connections to the cache idle.
  ExpectCompleted(AddPlainJobs(8));

  // A restart between jobs breaks the idle connections; no job may notice.
  redis_->Stop();
  ASSERT_EQ(redis_->Start(), "");
  ASSERT_TRUE(PutTokens());
  ExpectCompleted(AddPlainJobs(8));

  // While the cache is away each job fails with its error; none waits for it.
  redis_->Stop();
  auto answers = AnsweredOnce(AddPlainJobs(6));
  ASSERT_EQ(answers.size(), 6u);
  for (const auto& [key, record] : answers) {
    EXPECT_EQ(record.kind, Record::Kind::Failed);
    EXPECT_TRUE(MessageIs(record.message, "处理结果错误: token查询错误: …")) << record.message;
    EXPECT_NE(record.message.find(redis_->Addr()), std::string::npos) << record.message;
  }

  // Back (its data lost, the tokens written again): each job reads its token afresh.
  ASSERT_EQ(redis_->Start(), "");
  ASSERT_TRUE(PutTokens());
  ExpectCompleted(AddPlainJobs(6));

  // A cache that freezes holds no job past the API timeout.
  redis_->Pause();
  answers = AnsweredOnce(AddPlainJobs(4));
  redis_->Resume();
  ASSERT_EQ(answers.size(), 4u);
  for (const auto& [key, record] : answers) {
    EXPECT_EQ(record.kind, Record::Kind::Failed);
    EXPECT_EQ(record.message, "处理结果错误: token查询错误: context deadline exceeded");
  }
  ExpectCompleted(AddPlainJobs(4));
  EXPECT_TRUE(quillet_->Running());
}

TEST_F(QuilletPeers, GatewayRestartResumesWork) {
  ExpectCompleted(AddPlainJobs(4));

  // Jobs queued while the gateway is away wait there, untaken.
  gateway_->Stop();
  std::vector<int64_t> keys = AddPlainJobs(6);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(gateway_->Pending(), keys.size());
  ASSERT_TRUE(gateway_->Start());
  for (int64_t key : AddPlainJobs(6)) keys.push_back(key);
  ExpectCompleted(keys);

  // Jobs whose answers are due while it restarts: they reach it once it is back.
  stub_->AddRule({"POST", "core/data/query", 200, json::Marshal(Fixture()["query"]),
                  "application/json", 1500, 0});
  const size_t before = stub_->Requests().size();
  keys = AddPlainJobs(4);
  ASSERT_TRUE(Eventually([&] { return stub_->Requests().size() >= before + keys.size(); }));
  gateway_->Stop();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(gateway_->Start());
  ExpectCompleted(keys);
  EXPECT_TRUE(quillet_->Running());
}

// Without its document store the service ends start-up: the error logged, status 2, and the
// job waiting at the gateway is left there untaken.
TEST(QuilletStartUp, AbsentDocumentStoreEndsStartUpWithStatusTwo) {
  ServiceSettings settings;
  if (!settings.HaveTestServers()) GTEST_SKIP() << "needs the test servers (QUILLET_MONGO_URI, …)";
  GatewayDouble gateway;
  ASSERT_TRUE(gateway.Start());
  int64_t key = gateway.AddJob(HistoryJob(QueryWith("x"), json::Value::object()));
  fs::path dir = fs::temp_directory_path() / ("quillet_startup_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Nothing listens there.
  const std::string store = "127.0.0.1:" + std::to_string(UnusedPort());
  settings.mongo = "mongodb://" + store;
  settings.api_host = "127.0.0.1:9";
  settings.gateway = gateway.Address();
  std::ofstream(dir / "app.yaml") << settings.Text();

  Process quillet(dir, {"-c", "./app.yaml"});
  EXPECT_EQ(quillet.Exit(std::chrono::seconds(90)), 2) << quillet.Stderr();
  // The start line alone on standard error: nothing crashed.
  auto err = Lines(quillet.Stderr());
  ASSERT_EQ(err.size(), 1u) << quillet.Stderr();
  EXPECT_NE(err[0].find("msg=服务启动"), std::string::npos) << err[0];
  auto lines = Lines(ReadFile(dir / "q.log"));
  ASSERT_EQ(lines.size(), 1u) << ReadFile(dir / "q.log");
  EXPECT_NE(lines[0].find(R"("level":"error","msg":"Mongo客户端Ping错误: )"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(store), std::string::npos) << lines[0];
  EXPECT_EQ(gateway.Pending(), 1u);
  EXPECT_FALSE(gateway.WaitForRecord(key, std::chrono::milliseconds(0)));
  fs::remove_all(dir);
}

}  // namespace
