// The whole road of a "historyData" job: the gateway double hands it out, the workflow client's
// worker runs it through the business object, the handler asks the platform stub (token from the
// real Redis) and the completion or failure comes back to the double.
#include "internal/app/bll/history_data.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "service/api/test_env.h"
#include "service/init/zeebe/zeebe.h"
#include "tools/gateway-double/gateway_double.h"
#include "tools/platform-stub/stub_server.h"

namespace app::bll {
namespace {

using namespace std::chrono_literals;
using tools::gateway_double::GatewayDouble;
using tools::gateway_double::Record;
namespace api = service::api;

const char* const kFirst = "2021-03-04T08:00:00Z";
const char* const kSecond = "2021-03-04T08:01:00Z";
// The expected value takes the text as local time despite its "Z": read as UTC, kSecond would be
// 1614844860000, and eight hours (28800000 ms) less gives kT. It therefore depends on the zone
// SetUp sets.
const int64_t kT = 1614816060000;  // 08:01:00 in UTC+8 = 00:01:00 UTC

// A row; nlohmann would read a brace pair that starts with a text as an object member.
template <class... V>
json::Value Row(V... values) {
  return json::Value::array({json::Value(values)...});
}
template <class... R>
json::Value Rows(R... rows) {
  // array() is needed here too: a list of two-element arrays that each start with a text, like the
  // rows of kEntry1, would otherwise become an object keyed by the times.
  return json::Value::array({rows...});
}
json::Value Entry(json::Value rows, json::Value columns = {"time", "value"}) {
  return {{"series", {{{"name", "m"}, {"columns", columns}, {"values", rows}}}}};
}
json::Value Ref(const char* id) { return {{"_tableName", "node"}, {"id", id}}; }
// Both entries end on kSecond, so the last row gives time kT with 2.5 here and with 8 in kEntry2;
// the differing values show which entry reached which node.
const json::Value kEntry1 = Entry(Rows(Row(kFirst, 1.5), Row(kSecond, 2.5)));
const json::Value kEntry2 = Entry(Rows(Row(kFirst, 7), Row(kSecond, 8)));
json::Value Query(std::initializer_list<json::Value> elements) { return json::Value(elements); }
json::Value Element(const char* id) { return {{"id", id}, {"measurement", "m"}, {"limit", 2}}; }

struct Case {
  const char* name;
  json::Value config;        // the step's settings, before resolution
  json::Value answer;        // the platform's answer
  json::Value result;        // expected value under the element id; null: the job fails
  std::string failure = {};  // expected failure message
};

class HistoryDataTest : public ::testing::Test {
 protected:
  // The token, the stub and the gateway must be in place before the clients are configured from
  // them, and the worker opens last, when everything a job touches exists. A skip or a failed
  // assertion leaves the later members at their defaults.
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    if (std::getenv("QUILLET_REDIS_ADDR") == nullptr)
      GTEST_SKIP() << "QUILLET_REDIS_ADDR is not set";
    auto redis = api::testing::ConnectRedis();
    ASSERT_TRUE(redis) << redis.error().Message();
    redis_ = *redis;
    ASSERT_TRUE(api::testing::PutToken(*redis_.product, "p-road", "road-token",
                                       api::testing::Now() + 3600));
    stub_.AddToken("road-token");
    ASSERT_TRUE(stub_.Start());
    ASSERT_TRUE(gateway_.Start());
    auto zb = service::zeebe::NewZeebe(gateway_.ClientConfig(5));
    ASSERT_TRUE(zb) << zb.error().Message();
    zb_ = *zb;
    service::config::API apiConfig;
    apiConfig.Host = stub_.Address();
    // A shared_ptr must own the object: JobHandler takes weak_from_this, and without an owner the
    // callback's lock would fail and the jobs would stay unhandled.
    business_ = std::make_shared<HistoryData>(
        std::make_shared<model::HistoryData>(
            model::HistoryData{nullptr, redis_.product, zb_.product}),
        nullptr, api::NewClient(redis_.product, apiConfig), apiConfig);
    business_->JobHandler();
  }
  // googletest calls this even after SetUp skipped or failed, hence the guards. The workflow
  // client goes first so that the worker has stopped before the token and the Redis connection it
  // uses are taken away.
  void TearDown() override {
    if (zb_.cleanup) zb_.cleanup();
    if (redis_.product) api::testing::DropToken(*redis_.product, "p-road");
    if (redis_.cleanup) redis_.cleanup();
  }

  // Runs one job with `config` against `answer`; returns its record.
  std::optional<Record> Run(const json::Value& config, const json::Value& answer) {
    // Set before the job is added, because the worker may pick it up at once. The stub holds one
    // fixture for all requests, so jobs are run one at a time.
    stub_.SetFixture({{"query", answer}});
    service::zeebe::Job job;
    job.Type = kJobType;
    job.BpmnProcessId = "report";
    job.ElementId = "history";
    job.Retries = 3;
    // The settings are JSON text inside the JSON of the headers, so they are marshalled twice.
    job.CustomHeaders = json::Marshal({{"config", json::Marshal(config)}});
    // `ids.a` feeds the "${ids.a}" placeholder, "#project" names the project whose token is
    // stored, and "before" is there to check that the job's own variables come back.
    job.Variables = json::Marshal({{"#project", "p-road"}, {"ids", {{"a", "n-1"}}}, {"before", 1}});
    return gateway_.WaitForRecord(gateway_.AddJob(job), 30s);
  }

  service::redisdb::Connector redis_;
  tools::platform_stub::StubServer stub_;
  GatewayDouble gateway_;
  service::zeebe::Connector zb_;
  std::shared_ptr<HistoryData> business_;
};

TEST_F(HistoryDataTest, ReshapesTheAnswerPerNode) {
  const json::Value node1 = {{"#$node", Ref("n-1")}, {"time", kT}, {"value", 2.5}};
  const json::Value node2 = {{"#$node", Ref("n-2")}, {"time", kT}, {"value", 8}};
  // With the same id twice there is one distinct id, so both entries go flat into the result and 8
  // overwrites 2.5. With n-1, n-2, n-1 there are two, so n-1 takes the first and third entries:
  // the third has only the 08:00 row, which moves its time back to kT - 60000 and its value to 9.
  // Where an element's id is missing or not a text, entries pair with the remaining ids in order.
  const Case cases[] = {
      {"two nodes, resolved from variables",
       {{"query",
         Query({{{"id", "${ids.a}"}, {"measurement", "m"}, {"limit", 2}}, Element("n-2")})}},
       {{"results", {kEntry1, kEntry2}}},
       {{"results", {kEntry1, kEntry2}}, {"n-1", node1}, {"n-2", node2}}},
      {"one node",
       {{"query", Query({Element("n-1")})}},
       {{"results", {kEntry1}}},
       {{"results", {kEntry1}}, {"#$node", Ref("n-1")}, {"time", kT}, {"value", 2.5}}},
      {"the same id twice is one node, later rows win",
       {{"query", Query({Element("n-1"), Element("n-1")})}},
       {{"results", {kEntry1, kEntry2}}},
       {{"results", {kEntry1, kEntry2}}, {"#$node", Ref("n-1")}, {"time", kT}, {"value", 8}}},
      {"an element without an id takes no place",
       {{"query", Query({{{"measurement", "m"}}, Element("n-1"), {{"id", 7}}, Element("n-2")})}},
       {{"results", {kEntry1, kEntry2}}},
       {{"results", {kEntry1, kEntry2}}, {"n-1", node1}, {"n-2", node2}}},
      {"an id repeated among others merges",
       {{"query", Query({Element("n-1"), Element("n-2"), Element("n-1")})}},
       {{"results", {kEntry1, kEntry2, Entry(Rows(Row(kFirst, 9)))}}},
       {{"results", {kEntry1, kEntry2, Entry(Rows(Row(kFirst, 9)))}},
        {"n-1", {{"#$node", Ref("n-1")}, {"time", kT - 60000}, {"value", 9}}},
        {"n-2", node2}}},
      {"entries beyond the ids are skipped",
       {{"query", Query({Element("n-1"), Element("n-2")})}},
       {{"results", {kEntry1, kEntry2, kEntry2}}},
       {{"results", {kEntry1, kEntry2, kEntry2}}, {"n-1", node1}, {"n-2", node2}}},
      {"a short row is skipped",
       {{"query", Query({Element("n-1")})}},
       {{"results", {Entry(Rows(Row(kFirst, 1.5), Row(3.5)))}}},
       {{"results", {Entry(Rows(Row(kFirst, 1.5), Row(3.5)))}},
        {"#$node", Ref("n-1")},
        {"time", kT - 60000},
        {"value", 1.5}}},
      {"a time that is not a text is left out",
       {{"query", Query({Element("n-1")})}},
       {{"results", {Entry(Rows(Row(1614816000000, 3)))}}},
       {{"results", {Entry(Rows(Row(1614816000000, 3)))}}, {"#$node", Ref("n-1")}, {"value", 3}}},
      {"a time that does not convert keeps the earlier one",
       {{"query", Query({Element("n-1")})}},
       {{"results", {Entry(Rows(Row(kSecond, 1), Row("soon", 2)))}}},
       {{"results", {Entry(Rows(Row(kSecond, 1), Row("soon", 2)))}},
        {"#$node", Ref("n-1")},
        {"time", kT},
        {"value", 2}}},
      {"no entries",
       {{"query", Query({Element("n-1")})}},
       {{"results", json::Value::array()}},
       {{"results", json::Value::array()}, {"#$node", Ref("n-1")}}},
      {"query not a list",
       {{"query", "n-1"}},
       {{"results", json::Value::array()}},
       nullptr,
       "处理结果错误: json: cannot decode a JSON string as HistoryDataHandlerConfig.query"},
      {"answer of the wrong shape",
       {{"query", Query({Element("n-1")})}},
       {{"results", "none"}},
       nullptr,
       "处理结果错误: json: cannot decode a JSON string as results"},
  };
  for (const auto& c : cases) {
    auto record = Run(c.config, c.answer);
    ASSERT_TRUE(record) << c.name;
    if (c.result.is_null()) {
      ASSERT_EQ(record->kind, Record::Kind::Failed) << c.name;
      EXPECT_EQ(record->message, c.failure) << c.name;
      // Run gives the job 3 retries and the failure uses one.
      EXPECT_EQ(record->retries, 2) << c.name;
      continue;
    }
    ASSERT_EQ(record->kind, Record::Kind::Completed) << c.name << ": " << record->message;
    auto variables = json::Unmarshal(record->variables);
    ASSERT_TRUE(variables) << c.name;
    // Indexing a missing key gives null here, so an absent result shows as a mismatch, not a
    // fault. The key is the job's ElementId.
    EXPECT_EQ((*variables)["history"], c.result) << c.name;
    EXPECT_EQ((*variables)["before"], 1) << c.name;
  }
  // The query went out as configured, for the job's project.
  auto requests = stub_.Requests();
  // The stub has collected the requests of all cases; the first belongs to the first case, where
  // "${ids.a}" must have become "n-1" before sending.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().Path, "/core/data/query");
  EXPECT_EQ(requests.front().Header("x-request-project"), "p-road");
  EXPECT_EQ(*json::Unmarshal(requests.front().Body),
            Query({{{"id", "n-1"}, {"measurement", "m"}, {"limit", 2}}, Element("n-2")}));
}

// The rule's 500 answer wins over the valid fixture that Run sets. Its text must reach the failure
// message trimmed, with the percent sign intact and not taken as a format directive.
TEST_F(HistoryDataTest, PlatformErrorFailsTheJob) {
  stub_.AddRule({"POST", "core/data/query", 500, "  查询失败 100%  ", "text/plain", 0, 1});
  auto record = Run({{"query", Query({Element("n-1")})}}, {{"results", json::Value::array()}});
  ASSERT_TRUE(record);
  ASSERT_EQ(record->kind, Record::Kind::Failed);
  EXPECT_EQ(record->message, "处理结果错误: 查询失败 100%");
  EXPECT_EQ(record->retries, 2);
}

}  // namespace
}  // namespace app::bll
