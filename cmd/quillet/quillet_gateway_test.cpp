// The real quillet binary against a secured gateway, as production gateways are: TLS with a
// certificate of a private authority, OAuth client credentials from a token endpoint, tenants,
// and the engine's back-pressure. The gateway double and the token endpoint stub stand in for
// the gateway and its identity provider; the certificates come from the test servers script
// (QUILLET_TLS_DIR).
#include <httplib.h>

#include <fstream>
#include <memory>

#include <grpcpp/support/status_code_enum.h>
#include <gtest/gtest.h>

#include "cmd/quillet/test_jobs.h"
#include "cmd/quillet/test_process.h"
#include "service/api/test_env.h"
#include "tools/gateway-double/gateway_double.h"
#include "tools/platform-stub/stub_server.h"
#include "tools/token-stub/token_stub.h"

namespace {

using namespace quillet_test;
namespace api = service::api;
using tools::gateway_double::GatewayDouble;
using tools::gateway_double::Record;
using tools::platform_stub::StubServer;
using tools::token_stub::Mode;
using tools::token_stub::TokenStub;

constexpr const char* kSecret = "s3cret-of-the-worker";

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lines of `text` that contain `part`.
int CountLines(const std::string& text, const std::string& part) {
  int count = 0;
  for (const std::string& line : Lines(text)) count += line.find(part) != std::string::npos;
  return count;
}

class QuilletGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_ = Env("QUILLET_TLS_DIR");
    if (!settings_.HaveTestServers() || tls_.empty())
      GTEST_SKIP() << "needs the test servers and their certificates (QUILLET_TLS_DIR)";
    auto cache = api::testing::ConnectRedis();
    ASSERT_TRUE(cache) << cache.error().Message();
    redis_ = std::move(*cache);
    project_ = "gateway-" + std::to_string(::getpid());
    stub_ = std::make_unique<StubServer>(tools::platform_stub::Options{Fixture(), {}});
    stub_->AddToken("tok-gateway");
    ASSERT_TRUE(api::testing::PutToken(*redis_.product, project_, "tok-gateway",
                                       api::testing::Now() + 3600));
    ASSERT_TRUE(stub_->Start());
    gateway_ = std::make_unique<GatewayDouble>(UnusedPort());
    dir_ = fs::temp_directory_path() / ("quillet_gateway_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    metrics_port_ = UnusedPort();
  }

  void TearDown() override {
    if (quillet_) {
      EXPECT_EQ(quillet_->StopWith(SIGTERM), 0) << quillet_->Stderr();
    }
    quillet_.reset();
    if (redis_.product) {
      api::testing::DropToken(*redis_.product, project_);
      redis_.cleanup();
    }
    gateway_.reset();
    stub_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void ServeTls(const std::string& certificate = "server") {
    gateway_->UseTls(Slurp(tls_ / (certificate + ".pem")), Slurp(tls_ / (certificate + ".key")));
  }

  // Starts quillet with `zeebe` added to its Zeebe section and `env` ("NAME=value") set.
  void StartQuillet(const std::string& zeebe, const std::vector<std::string>& env = {},
                    int log_level = 4) {
    settings_.api_host = stub_->Address();
    std::ofstream(dir_ / "app.yaml")
        << "Log: {Level: " << log_level << ", Format: json, Output: file, OutputFile: q.log}\n"
        << "Mongo: {Addr: \"" << settings_.mongo << "\"}\n"
        << "Redis: {Addrs: [\"" << settings_.redis << "\"]}\n"
        << "MQTT: {Host: 127.0.0.1, Port: " << settings_.mqtt_port << "}\n"
        << "API: {Host: \"" << stub_->Address() << "\", Timeout: 10}\n"
        << "Zeebe: {GatewayAddress: \"" << gateway_->Address()
        << "\", HandlerThreads: 2, RequestTimeout: 1000" << (zeebe.empty() ? "" : ", ") << zeebe
        << "}\n"
        << "Metrics: {Addr: \"127.0.0.1:" << metrics_port_ << "\"}\n";
    std::vector<std::string> args = env;
    args.insert(args.end(), {QUILLET_BINARY, "-c", "./app.yaml"});
    quillet_ = std::make_unique<Process>(dir_, args, "/usr/bin/env");
    ASSERT_TRUE(Eventually([&] { return Get("/healthz").first == 200; }, 60s))
        << quillet_->Stderr();
  }

  std::pair<int, std::string> Get(const std::string& path) {
    httplib::Client client("127.0.0.1", metrics_port_);
    client.set_connection_timeout(2);
    client.set_read_timeout(5);
    auto answer = client.Get(path.c_str());
    if (!answer) return {0, ""};
    return {answer->status, answer->body};
  }

  // What /readyz says of the gateway.
  std::string GatewayReadiness() {
    auto answer = json::Unmarshal(Get("/readyz").second);
    if (!answer || !(*answer)["checks"]["gateway"].is_string()) return "";
    return (*answer)["checks"]["gateway"].get<std::string>();
  }

  int64_t AddJob(const std::string& tenant = "", std::string headers = "") {
    if (headers.empty()) {
      json::Value settings = {{"query", {{{"id", "n1"}, {"measurement", "m"}, {"limit", 1}}}}};
      headers = json::Marshal({{"config", json::Marshal(settings)}});
    }
    service::zeebe::Job job;
    job.Type = "historyData";
    job.BpmnProcessId = "gateway-test";
    job.ElementId = "step";
    job.Retries = 3;
    job.TenantId = tenant;
    job.CustomHeaders = headers;
    job.Variables = json::Marshal({{"#project", project_}});
    return gateway_->AddJob(std::move(job));
  }

  void ExpectCompleted(int64_t key) {
    auto record = gateway_->WaitForRecord(key, 60s);
    ASSERT_TRUE(record) << Slurp(dir_ / "q.log");
    EXPECT_EQ(record->kind, Record::Kind::Completed) << record->message;
  }

  std::string Log() const { return Slurp(dir_ / "q.log"); }

  ServiceSettings settings_;
  fs::path tls_;
  service::redisdb::Connector redis_;
  std::string project_;
  std::unique_ptr<StubServer> stub_;
  std::unique_ptr<GatewayDouble> gateway_;
  fs::path dir_;
  int metrics_port_ = 0;
  std::unique_ptr<Process> quillet_;
};

TEST_F(QuilletGateway, TlsWithTheGatewaysAuthorityCompletesJobs) {
  ServeTls();
  ASSERT_TRUE(gateway_->Start());
  StartQuillet("UsePlaintextConnection: false, FailRetryBackoff: 2500",
               {"ZEEBE_CA_CERTIFICATE_PATH=" + (tls_ / "ca.pem").string()});
  ExpectCompleted(AddJob());
  // A failed job tells the engine to wait before offering it again.
  auto failed = gateway_->WaitForRecord(AddJob("", "{}"), 60s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, Record::Kind::Failed);
  EXPECT_EQ(failed->retry_backoff, 2500);
  EXPECT_TRUE(Eventually([&] { return Get("/readyz").first == 200; }, 15s));
}

// Every mismatch between what the worker trusts or speaks and what the gateway serves is refused:
// the job waits at the gateway, the worker keeps retrying and logs each try, and /readyz says why.
TEST_F(QuilletGateway, RefusedConnectionsFailClearlyAndKeepRetrying) {
  struct Case {
    const char* name;
    const char* served;  // the gateway's certificate; "" serves plaintext
    std::string zeebe;
    std::vector<std::string> env;
    const char* hint;  // what the reason points to
  };
  const std::string ca = "ZEEBE_CA_CERTIFICATE_PATH=" + (tls_ / "ca.pem").string();
  const Case cases[] = {
      {"another authority",
       "server",
       "UsePlaintextConnection: false",
       {"ZEEBE_CA_CERTIFICATE_PATH=" + (tls_ / "other-ca.pem").string()},
       "Zeebe.CaCertificatePath"},
      {"a certificate for another host",
       "elsewhere",
       "UsePlaintextConnection: false",
       {ca},
       "for another host name"},
      {"plaintext against TLS",
       "server",
       "UsePlaintextConnection: true",
       {},
       "Zeebe.UsePlaintextConnection"},
      {"TLS against plaintext",
       "",
       "UsePlaintextConnection: false",
       {ca},
       "the gateway does not speak TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_ = std::make_unique<GatewayDouble>(UnusedPort());
    if (*c.served != '\0') ServeTls(c.served);
    ASSERT_TRUE(gateway_->Start());
    StartQuillet(c.zeebe, c.env);
    const int64_t key = AddJob();
    // On a busy machine a handshake can first run out of time ("tcp handshaker shutdown") before
    // one fails with the reason to explain.
    ASSERT_TRUE(Eventually(
        [&] {
          return CountLines(Log(), "cannot activate jobs, retrying in") >= 3 &&
                 GatewayReadiness().find(c.hint) != std::string::npos;
        },
        60s))
        << GatewayReadiness() << "\n"
        << Log();
    EXPECT_EQ(Get("/readyz").first, 503);
    // A setting to mend: error lines, not warnings.
    EXPECT_GE(CountLines(Log(), "\"level\":\"error\""), 1) << Log();
    EXPECT_EQ(gateway_->Pending(), 1u);
    EXPECT_FALSE(gateway_->WaitForRecord(key, 0ms));
    EXPECT_EQ(quillet_->StopWith(SIGTERM), 0);
    quillet_.reset();
  }
}

TEST_F(QuilletGateway, OAuthTokensAreFetchedOnceReusedAndRenewedWhenRefused) {
  struct Case {
    const char* name;
    bool tls;
  };
  for (const Case& c : {Case{"https endpoint, TLS gateway", true},
                        Case{"http endpoint, plaintext gateway", false}}) {
    SCOPED_TRACE(c.name);
    tools::token_stub::Options options;
    options.ClientId = "quillet-worker";
    options.ClientSecret = kSecret;
    if (c.tls) {
      options.CertFile = (tls_ / "server.pem").string();
      options.KeyFile = (tls_ / "server.key").string();
    }
    // The gateway's token check runs on its threads: it holds the stub it asks.
    auto stub = std::make_shared<TokenStub>(options);
    TokenStub& tokens = *stub;
    ASSERT_TRUE(tokens.Start());
    gateway_ = std::make_unique<GatewayDouble>(UnusedPort());
    if (c.tls) ServeTls();
    gateway_->RequireToken([stub](const std::string& token) { return stub->Valid(token); });
    ASSERT_TRUE(gateway_->Start());
    StartQuillet(fmt::format("UsePlaintextConnection: {}, ClientId: quillet-worker, "
                             "AuthorizationServerUrl: \"{}\", TokenScope: jobs",
                             !c.tls, tokens.Url()),
                 {"ZEEBE_CLIENT_SECRET=" + std::string(kSecret), "ZEEBE_TOKEN_AUDIENCE=zeebe-api",
                  "ZEEBE_CA_CERTIFICATE_PATH=" + (tls_ / "ca.pem").string()});
    for (int i = 0; i < 4; ++i) ExpectCompleted(AddJob());
    // One token served every call of the poller and both handler threads.
    EXPECT_EQ(tokens.Issued(), 1);
    ASSERT_FALSE(tokens.Requests().empty());
    const auto asked = tokens.Requests().front();
    EXPECT_EQ(asked.GrantType, "client_credentials");
    EXPECT_EQ(asked.ClientId, "quillet-worker");
    EXPECT_EQ(asked.ClientSecret, kSecret);
    EXPECT_EQ(asked.Audience, "zeebe-api");
    EXPECT_EQ(asked.Scope, "jobs");
    EXPECT_EQ(asked.ContentType, "application/x-www-form-urlencoded");

    // The gateway stops accepting the token while the endpoint is slow: the poller and both
    // handler threads need a new one at once, and one fetch serves them all.
    tokens.SetDelay(1s);
    tokens.RevokeAll();
    const int64_t keys[] = {AddJob(), AddJob(), AddJob()};
    for (int64_t key : keys) ExpectCompleted(key);
    EXPECT_EQ(tokens.Issued(), 2);
    EXPECT_GE(gateway_->Unauthenticated(), 1);
    EXPECT_EQ(quillet_->StopWith(SIGTERM), 0);
    quillet_.reset();
    for (const std::string& text : {Log(), Get("/metrics").second}) {
      EXPECT_EQ(text.find(kSecret), std::string::npos);
      EXPECT_EQ(text.find("stub-token-"), std::string::npos);
    }
  }
}

// A token endpoint that refuses, answers garbage or is gone: a clear reason, retries, no job lost,
// and recovery once it answers again. The secret never shows.
TEST_F(QuilletGateway, TokenEndpointTroubleIsReportedAndOutlived) {
  tools::token_stub::Options options;
  options.ClientSecret = kSecret;
  auto tokens = std::make_shared<TokenStub>(options);
  ASSERT_TRUE(tokens->Start());
  gateway_->RequireToken([tokens](const std::string& token) { return tokens->Valid(token); });
  ASSERT_TRUE(gateway_->Start());
  StartQuillet(
      fmt::format("UsePlaintextConnection: true, ClientId: quillet, ClientSecret: \"{}\", "
                  "AuthorizationServerUrl: \"{}\"",
                  kSecret, tokens->Url()));
  ExpectCompleted(AddJob());

  struct Case {
    const char* name;
    Mode mode;
    bool down;
    const char* reason;
  };
  for (const Case& c : {Case{"refused", Mode::kRefuse, false, "status 401"},
                        Case{"garbage", Mode::kGarbage, false, "the answer is not a JSON object"},
                        Case{"down", Mode::kIssue, true, "POST"}}) {
    SCOPED_TRACE(c.name);
    tokens->SetMode(c.mode);
    if (c.down) tokens->Stop();
    tokens->RevokeAll();
    const int64_t key = AddJob();
    const std::string prefix = "cannot get an access token from " + tokens->Url() + ": ";
    ASSERT_TRUE(Eventually(
        [&] { return GatewayReadiness().find(prefix + c.reason) != std::string::npos; }, 30s))
        << GatewayReadiness();
    EXPECT_GE(CountLines(Log(), prefix), 1);
    // The job waits: at the gateway, or (taken by a request held before) for its answer's token.
    EXPECT_FALSE(gateway_->WaitForRecord(key, 0ms));
    // Answering again: the job that waited at the gateway is done.
    if (c.down) {
      ASSERT_TRUE(tokens->Start());
    }
    tokens->SetMode(Mode::kIssue);
    ExpectCompleted(key);
  }
  EXPECT_EQ(Log().find(kSecret), std::string::npos);
}

TEST_F(QuilletGateway, OnlyTheConfiguredTenantsJobsAreActivated) {
  ASSERT_TRUE(gateway_->Start());
  StartQuillet("UsePlaintextConnection: true, TenantIds: [tenant-a, tenant-b]", {}, 5);
  const int64_t a = AddJob("tenant-a"), b = AddJob("tenant-b");
  const int64_t other = AddJob("tenant-c"), unnamed = AddJob();
  ExpectCompleted(a);
  ExpectCompleted(b);
  EXPECT_FALSE(gateway_->WaitForRecord(other, 0ms));
  EXPECT_FALSE(gateway_->WaitForRecord(unnamed, 0ms));
  EXPECT_EQ(gateway_->Pending(), 2u);
  for (const auto& activation : gateway_->Activations())
    EXPECT_EQ(activation.tenant_ids, (std::vector<std::string>{"tenant-a", "tenant-b"}));
  // The job's lines carry its tenant.
  EXPECT_GE(CountLines(Log(), "\"tenantId\":\"tenant-a\""), 1) << Log();
}

// The engine's back-pressure: the worker waits longer after each refusal (from 50 ms, 1.6 times
// longer each time), logs each refusal, counts it by its code, and loses no job.
TEST_F(QuilletGateway, BackPressureIsWaitedOutWithGrowingPauses) {
  gateway_->ExhaustNext(6);
  ASSERT_TRUE(gateway_->Start());
  StartQuillet("UsePlaintextConnection: true");
  const int64_t key = AddJob();
  ExpectCompleted(key);
  std::vector<std::chrono::steady_clock::time_point> refused;
  for (const auto& activation : gateway_->Activations())
    if (activation.code == static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED))
      refused.push_back(activation.at);
  ASSERT_EQ(refused.size(), 6u);
  // A slower machine only lengthens the pauses, so only their least length is checked.
  double base = 50;
  for (size_t i = 1; i < refused.size(); ++i, base = std::min(5000.0, base * 1.6)) {
    const double gap =
        std::chrono::duration<double, std::milli>(refused[i] - refused[i - 1]).count();
    EXPECT_GE(gap, base * 0.9 - 1) << "pause " << i;
  }
  EXPECT_GE(CountLines(Log(), "code = ResourceExhausted"), 1) << Log();
  auto metrics = Get("/metrics").second;
  EXPECT_NE(
      metrics.find("quillet_gateway_polls_total{outcome=\"error\",code=\"RESOURCE_EXHAUSTED\"}"),
      std::string::npos);
}

}  // namespace
