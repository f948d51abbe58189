/*
 * Checks settings resolution at two depths. The TemplateTest fixture uses a real Redis holding an
 * access token, a platform stub serving records and the default script engine, and is skipped when
 * no Redis address is set; the plain tests at the end need only an in-memory client and a fake
 * evaluator, or nothing at all. Table-driven tests list a setting, its value and whether a warning
 * is due, and Check runs them through Resolve while Capture holds the log.
 */
#include "service/flow/template.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "service/flow/find_extra.h"
#include "service/flow/fuzz_stubs.h"
#include "service/flow/js/engine.h"
#include "service/flow/variables.h"
#include "service/init/redisdb/redisdb.h"
#include "service/logger/logger.h"
#include "tools/platform-stub/stub_server.h"

namespace service::flow {
namespace {

using tools::platform_stub::Rule;
using tools::platform_stub::StubServer;

// Collects the log lines written while a test runs.
class Capture : public logger::Writer {
 public:
  errors::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    return {};
  }
  // Hands over the text and empties the buffer, so each call sees only what was logged since the
  // last one.
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, "");
  }

 private:
  std::mutex mu_;
  std::string text_;
};

std::string LocalNow(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  // strftime returns the number of characters written, or 0 when 32 bytes are too few, which gives
  // the empty string.
  return std::string(text, std::strftime(text, sizeof text, format, &local));
}

// Resolution against the real Redis (tokens) and the platform stub (records).
class TemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* addr = std::getenv("QUILLET_REDIS_ADDR");
    if (addr == nullptr || *addr == '\0') {
      // GTEST_SKIP leaves SetUp at once, yet TearDown still runs, so the members set further down
      // may be empty there.
      GTEST_SKIP() << "QUILLET_REDIS_ADDR is not set (start the test servers)";
    }
    config::Redis conf;
    conf.Addrs = std::vector<std::string>{addr};
    auto redis = redisdb::NewRedisDB(conf);
    ASSERT_TRUE(redis) << redis.error().Message();
    redis_ = redis->product;
    cleanup_ = redis->cleanup;
    // The process id keeps test processes that share one Redis from overwriting each other's
    // token.
    project_ = "flow-test-" + std::to_string(getpid());
    // The token in Redis and the one added to the stub below must be the same text; its expiry
    // lies an hour ahead, well beyond the 60-second deadline.
    json::Value token = {{"tokenType", "Bearer"},
                         {"expiresAt", static_cast<int64_t>(std::time(nullptr)) + 3600},
                         {"accessToken", "flow-token"}};
    ASSERT_TRUE(redis_->HSet(context::Context::Background(), "authToken",
                             {{project_, json::Marshal(token)}}));
    stub_.AddToken("flow-token");
    // "unset" has no value, which EdgeCases expects to read as null, and there is no gateway
    // table, so "gw" below finds no record.
    stub_.SetFixture(
        {{"node", {{"d42", {{"id", "d42"}, {"name", "pump-7"}, {"props", {{"rate", 1.5}}}}}}},
         {"user", {{"u1", {{"id", "u1"}, {"name", "li"}}}}},
         {"model", {{"m1", {{"id", "m1"}, {"name", "boiler"}}}}},
         {"department", {{"g1", {{"id", "g1"}, {"name", "ops"}}}}},
         {"systemVariable",
          {{{"uid", "rate"}, {"type", "number"}, {"value", 0.25}},
           {{"uid", "site"}, {"type", "string"}, {"value", "north"}},
           {{"uid", "unset"}, {"type", "string"}}}}});
    auto port = stub_.Start(0);
    ASSERT_TRUE(port) << port.error().Message();
    config::API api;
    api.Host = stub_.Address();
    client_ = api::NewClient(redis_, api);
    // "noid" and "notable" each lack one half of a record reference, and the top-level "#$node"
    // serves paths with no name before the kind.
    variables_ = json::Marshal({
        {"#project", project_},
        {"count", 3},
        {"name", "pump"},
        {"tags", {"a", "b"}},
        {"nothing", nullptr},
        {"dev", {{"#$node", {{"_tableName", "node"}, {"id", "d42"}}}}},
        {"owner", {{"#$user", {{"_tableName", "user"}, {"id", "u1"}}}}},
        {"kind", {{"#$model", {{"_tableName", "model"}, {"id", "m1"}}}}},
        {"team", {{"#$department", {{"_tableName", "department"}, {"id", "g1"}}}}},
        {"gw", {{"#$gateway", {{"_tableName", "gateway"}, {"id", "x1"}}}}},
        {"noid", {{"#$node", {{"_tableName", "node"}}}}},
        {"notable", {{"#$node", {{"id", "d42"}}}}},
        {"#$node", {{"_tableName", "node"}, {"id", "d42"}}},
        {"html", {{"a", "<&>"}}},
    });
    capture_ = std::make_shared<Capture>();
    logger::SetOutput(capture_);
  }
  void TearDown() override {
    logger::SetOutput(logger::Stderr());
    // redis_ and cleanup_ are empty when SetUp was skipped or failed early. The token is deleted
    // while the client is still usable, before cleanup_ runs.
    if (redis_) (void)redis_->HDel(context::Context::Background(), "authToken", {project_});
    stub_.Stop();
    if (cleanup_) cleanup_();
  }

  // The resolved value, or "error: <text>".
  json::Value Resolve(const std::string& setting) {
    // This overload takes the variables as text, so a test may assign variables_ between calls;
    // the default evaluator makes scripts run in the real engine.
    auto resolved = TemplateVariableFlowBytes(deadline_, *client_, setting, variables_);
    if (!resolved) return "error: " + resolved.error().Message();
    return *resolved;
  }

  context::Deadline deadline_ = context::Clock::now() + std::chrono::seconds(60);
  std::shared_ptr<redisdb::Client> redis_;
  std::function<void()> cleanup_;
  StubServer stub_;
  std::shared_ptr<api::Client> client_;
  std::string project_;
  std::string variables_;
  std::shared_ptr<Capture> capture_;
};

struct Case {
  std::string setting;
  json::Value want;
  bool warns = false;  // a "执行js错误" warning is logged
};

void Check(TemplateTest& test, Capture& capture, const std::vector<Case>& cases,
           std::function<json::Value(const std::string&)> resolve) {
  for (const auto& c : cases) {
    // The setting must be resolved before Take is called, or the warning of one case would be
    // counted for the next.
    EXPECT_EQ(resolve(c.setting), c.want) << c.setting;
    bool warned = capture.Take().find("执行js错误: ") != std::string::npos;
    EXPECT_EQ(warned, c.warns) << c.setting;
  }
  (void)test;
}

// "${count}${count}" becomes the text "33" and so the number 33, while "${name}-1" becomes pump-1,
// which does not evaluate and stays text with a warning. A missing name gives another message when
// a second placeholder is present, because that route asks FindExtra about every missing path.
TEST_F(TemplateTest, WorkedExamples) {
  std::vector<Case> cases = {
      {"${count}", 3},
      {"${tags}", {"a", "b"}},
      {"${tags.1}", "b"},
      {"${count} * 2", 6},
      {"'${name}-1'", "pump-1"},
      {"${name}-1", "pump-1", true},
      {"${count}${count}", 33},
      {"_.max([1, ${count}])", 3},
      {"moment().format('YYYY')", LocalNow("%Y")},
      {"1+2", 3},
      {"temp", "temp", true},
      {"${missing}", "error: 变量值不存在"},
      {"a ${missing} ${count}", "error: 配置格式不正确"},
      {"${dev.#$node.uid}", "d42"},
      {"${dev.#$node.name}", "pump-7"},
  };
  Check(*this, *capture_, cases, [this](const std::string& s) { return Resolve(s); });
}

TEST_F(TemplateTest, EdgeCases) {
  std::vector<Case> cases = {
      {" ${count}", 3},
      {"${name}", "pump"},
      {" ${name}", " pump", true},
      {"${nothing}", nullptr},
      {"'a${nothing}b'", "ab"},
      {"${$count}", 3},
      {"${{count}}", "3}", true},
      {"${html}", {{"a", "<&>"}}},
      {"x ${html}", "x {\"a\":\"\\u003c\\u0026\\u003e\"}", true},
      {"'${html}'", "{\"a\":\"<&>\"}"},
      {"${tags.5}", "error: 变量值不存在"},
      {"${#$time,date}", LocalNow("%Y-%m-%d")},
      {"${#$timestamp}", "error: 查询数据库数据错误: 系统时间变量格式不正确"},
      {"${#$time,date.x}", nullptr},
      {"${#$systemVariable}", "error: 查询数据库数据错误: 配置格式不正确"},
      {"${#$systemVariable.rate}", 0.25},
      {"${#$systemVariable.rate.extra}", 0.25},
      {"${#$systemVariable.site} ${count}", "north 3", true},
      {"'${#$systemVariable.site}-${count}'", "north-3"},
      {"${#$systemVariable.none}",
       "error: 查询数据库数据错误: 项目 [" + project_ + "] 系统变量 [none] 未找到"},
      {"${#$systemVariable.unset}", nullptr},
      {"${#$node.name}", "pump-7"},
      {"${dev.#$node.props.rate}", 1.5},
      {"${dev.#$node.missing}", "error: 查询数据库数据错误: 变量不存在"},
      {"${owner.#$user.name}", "li"},
      {"${kind.#$model.name}", "boiler"},
      {"${team.#$department.name}", "ops"},
      {"${gw.#$gateway.name}", "error: 查询数据库数据错误: 变量不存在"},
      {"${noid.#$node.name}", "error: 查询数据库数据错误: ID变量为空"},
      {"${notable.#$node.name}", "error: 查询数据库数据错误: 表名变量为空"},
      {"${dev.#$node}", {{"_tableName", "node"}, {"id", "d42"}}},
      {"${other.#$node}", "error: 查询数据库数据错误: 配置格式不正确"},
      {"${other.#$node.name}", "error: 查询数据库数据错误: ID变量为空"},
  };
  Check(*this, *capture_, cases, [this](const std::string& s) { return Resolve(s); });

  // The date and time forms, whatever follows the comma.
  for (std::string setting : {"${#$time}", "${#$time,datetime}", "${#$time,x}"}) {
    auto value = Resolve(setting);
    ASSERT_TRUE(value.is_string()) << setting;
    // 19 is a date of 10 characters, a separator and a time of 8. Only the date is compared below,
    // since the seconds can change between the two clock readings.
    EXPECT_EQ(value.get<std::string>().size(), 19u) << setting;
    EXPECT_EQ(value.get<std::string>().substr(0, 10), LocalNow("%Y-%m-%d")) << setting;
  }
}

TEST_F(TemplateTest, RecordRequestsCarryTheProject) {
  stub_.ClearRequests();
  ASSERT_EQ(Resolve("${dev.#$node.uid}"), "d42");
  // The uid is answered from the reference's own id, d42, with no request to the platform.
  EXPECT_TRUE(stub_.Requests().empty());
  ASSERT_EQ(Resolve("${#$systemVariable.site}"), "north");
  auto requests = stub_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("x-request-project"), project_);
  std::string raw = requests[0].RawQuery, text;
  // Undoes the query encoding from behind the first "=": "%7B" is read as hex 7B and gives "{",
  // after which i skips the two digits; "+" gives a space.
  for (size_t i = raw.find('=') + 1; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      text += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      text += raw[i] == '+' ? ' ' : raw[i];
    }
  }
  EXPECT_EQ(json::Unmarshal(text).value_or(nullptr),
            json::Value({{"filter", {{"uid", "site"}}},
                         {"project", {{"uid", 1}, {"type", 1}, {"value", 1}}}}));
  EXPECT_NE(requests[0].Path.find("core/systemVariable"), std::string::npos);
}

TEST_F(TemplateTest, FailedRequestsAndMissingProject) {
  stub_.AddRule(Rule{
      .Path = "core/node/_id/d42", .Status = 500, .Body = "{\"message\":\"down\"}", .Times = 0});
  auto failed = Resolve("${dev.#$node.name}");
  ASSERT_TRUE(failed.is_string());
  // The message carries two prefixes after "error: ", the one ResolveOne adds and the record
  // lookup's own.
  EXPECT_TRUE(failed.get<std::string>().starts_with("error: 查询数据库数据错误: 查询资产错误: "))
      << failed;
  // Without "#project" a record lookup is refused, but the time kind still works, as it needs no
  // project.
  variables_ = json::Marshal({{"dev", {{"#$node", {{"_tableName", "node"}, {"id", "d42"}}}}}});
  EXPECT_EQ(Resolve("${dev.#$node.name}"), "error: 查询数据库数据错误: 项目ID变量为空");
  EXPECT_EQ(Resolve("${#$time,date}"), LocalNow("%Y-%m-%d"));
}

// Strings inside nested arrays and objects are resolved in place, so "${tags.0}" gives "a" and
// "${count} + 1" gives 4; numbers, booleans and null pass through unchanged.
TEST_F(TemplateTest, ConvertVariableWalksTheSettings) {
  json::Value settings = {{"a", "${count}"},
                          {"b", {"${tags.0}", 1, true, nullptr, {{"c", "${count} + 1"}}}},
                          {"d", 2.5}};
  auto resolved = ConvertVariable(deadline_, *client_, variables_, settings);
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(*resolved,
            json::Value({{"a", 3}, {"b", {"a", 1, true, nullptr, {{"c", 4}}}}, {"d", 2.5}}));
  auto failed = ConvertVariable(deadline_, *client_, variables_, {{"x", {"${missing}"}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "替换变量数据错误: 变量值不存在");
  // Project and id are both missing now; the error names the project, so that is checked before
  // the id.
  variables_ = "{}";
  failed = ConvertVariable(deadline_, *client_, variables_, {{"x", "${#$node.name}"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "替换变量数据错误: 查询数据库数据错误: 项目ID变量为空");
}

// Numbers become their decimal text, ids that look like numbers keep their form, and wrapper
// objects give their primitive values.
TEST_F(TemplateTest, NumbersAndIdsKeepTheirForm) {
  // Inside quotes 100.0 is inserted as 100 and 1e-5 as 0.00001. "0123" and " 08 " stay text
  // without a warning. 9007199254740992 is 2^53 and becomes a number, while 9007199254740993 has
  // no exact double and stays text.
  variables_ = R"({"v":100.0,"small":1e-5,"big":1e20,"nz":-0.0,"id":"0123"})";
  std::vector<Case> cases = {
      {"'item-${v}'", "item-100"},
      {"'x${small}'", "x0.00001"},
      {"'${big}'", "100000000000000000000"},
      {"'${nz}'", "0"},
      {"${v} + 1", 101},
      {"0123", "0123"},
      {"-0123", "-0123"},
      {" 08 ", " 08 "},
      {"${id}", "0123"},
      {"123456789012345678901234", "123456789012345678901234"},
      {"9007199254740993", "9007199254740993"},
      {"9007199254740992", 9007199254740992},
      {"0", 0},
      {"-0.5", -0.5},
      {"1.50", 1.5},
      {"1e3", 1000},
      {"1e23", 1e23},
      {"0x1F", 31},
      {"new Number(5)", 5},
      {"new String('ab')", "ab"},
      {"new Boolean(false)", false},
      {"[new Number(1.5), {a: new String('x')}]", {1.5, {{"a", "x"}}}},
      {"Object(1n)", 1},
  };
  Check(*this, *capture_, cases, [this](const std::string& s) { return Resolve(s); });
}

// Trees nested deeper than the limit are refused with an error, never a stack overflow.
TEST_F(TemplateTest, DeepNestingIsRefused) {
  json::Value settings = "${count}";
  // Wraps the string in 100000 arrays by moving, so building the tree needs no recursion.
  for (int i = 0; i < 100000; ++i) {
    json::Value outer = json::Value::array();
    outer.push_back(std::move(settings));
    settings = std::move(outer);
  }
  auto failed = ConvertVariable(deadline_, *client_, variables_, std::move(settings));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), json::TooDeep().Message());

  // A script value nested too deeply does not convert: the text stays, with a warning.
  const std::string deep =
      "(function () { var a = []; for (var i = 0; i < 100000; i++) a = [a]; return a; })()";
  // The text has no placeholder, so it goes to the engine as written; the array it builds ends in
  // a script error, and the fallback returns the text.
  EXPECT_EQ(Resolve(deep), deep);
  EXPECT_NE(capture_->Take().find("nested deeper than 1000 levels"), std::string::npos);
}

// A script stopped by a limit fails the resolution; the text does not silently stay.
TEST_F(TemplateTest, ScriptLimitsFailTheResolution) {
  config::JS limits;
  limits.Timeout = 300;
  ASSERT_TRUE(js::Configure(limits));
  auto failed = ConvertVariable(deadline_, *client_, variables_, {{"x", "while (${count}) {}"}});
  // The engine is shared by the whole process, so the default limits are put back before the
  // assertions, which would leave the test on failure.
  ASSERT_TRUE(js::Configure(config::JS{}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "替换变量数据错误: 脚本执行超时(300ms)");
}

TEST(TrimSymbolTest, TrimsDelimiters) {
  struct Case {
    std::string in, want;
  };
  // "$${{a.b}}}" shows that runs of symbols go at both ends, "a}b}" that an inner "}" stays, and
  // "${}}" that nothing may remain.
  for (const auto& c : std::vector<Case>{{"${a}", "a"},
                                         {"${$x}", "x"},
                                         {"$${{a.b}}}", "a.b"},
                                         {"${}}", ""},
                                         {"a}b}", "a}b"},
                                         {"", ""}}) {
    EXPECT_EQ(TrimSymbol(c.in), c.want) << c.in;
  }
}

// Scripts go to the evaluator the caller hands in, with the variables already replaced; its
// three kinds of outcome keep their meaning.
TEST(EvaluatorTest, ScriptsGoToTheEvaluatorHandedIn) {
  fuzz::MemoryClient client;
  const std::string variables = R"({"#project":"p1","count":3})";
  const auto deadline = context::Clock::now() + std::chrono::seconds(60);
  std::vector<std::string> scripts;
  Evaluator evaluate =
      OneByOne([&](std::string_view script, std::string_view tenant) -> js::Outcome {
        EXPECT_EQ(tenant, "p1") << "the job's project chooses the kept context";
        scripts.emplace_back(script);
        if (script == "3 * 2") return json::Value(6);
        // The error is built from the default limits, which is where the 5000ms in the expected
        // message comes from.
        if (script == "while (3) {}") return js::Limits{}.Timeout();
        return js::ScriptError{"SyntaxError"};
      });
  auto resolve = [&](std::string_view setting) -> json::Value {
    auto resolved = TemplateVariableFlowBytes(deadline, client, setting, variables, evaluate);
    return resolved ? *resolved : json::Value("error: " + resolved.error().Message());
  };
  EXPECT_EQ(resolve("${count} * 2"), 6);
  EXPECT_EQ(resolve("${count}-${count}"), "3-3");
  EXPECT_EQ(resolve("while (${count}) {}"), "error: 脚本执行超时(5000ms)");
  EXPECT_EQ(resolve("${count}"), 3);  // a lone variable is not evaluated
  // Three entries for four calls: the lone "${count}" never reached the evaluator.
  EXPECT_EQ(scripts, (std::vector<std::string>{"3 * 2", "3-3", "while (3) {}"}));

  auto tree = ConvertVariable(deadline, client, variables, {{"a", {"${count} * 2"}}}, evaluate);
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(*tree, json::Value({{"a", {6}}}));
}

// A step's scripts reach the evaluator in one call, in walk order, after every string was
// prepared; the first failing string in walk order names the error, whether its script hit a
// limit or its lookup failed, and the scripts after a limit are not run.
TEST(EvaluatorTest, AStepsScriptsGoTogetherAndTheFirstFailureNamesTheError) {
  fuzz::MemoryClient client;
  const std::string variables = R"({"#project":"p1","count":3})";
  const auto deadline = context::Clock::now() + std::chrono::seconds(60);
  std::vector<std::vector<std::string>> calls;
  Evaluator evaluate = [&](const std::vector<std::string>& scripts, std::string_view tenant) {
    EXPECT_EQ(tenant, "p1");
    // Recorded before evaluation, so a batch also lists the scripts that are not run after a
    // limit.
    calls.push_back(scripts);
    return OneByOne(fuzz::FakeEvaluate)(scripts, tenant);
  };
  struct Case {
    json::Value settings;
    std::string want;  // the resolved settings, or the error
    std::vector<std::vector<std::string>> calls;
  };
  // In the first case "b" is a lone variable and so is not in the batch. In the second,
  // preparation stops at "${missing}", yet the three scripts before it are handed over, and the
  // limit hit by the second of them comes earlier in walk order. In the third only "3 + 1" is
  // handed over and hits no limit, so the lookup error is reported. In the last nothing precedes
  // the failure, and the evaluator is not called.
  for (const auto& c : std::vector<Case>{
           {{{"a", "${count} + 1"}, {"b", "${count}"}, {"c", {"${count} * 2", "x y"}}},
            R"({"a":"3 + 1","b":3,"c":["3 * 2","x y"]})",
            {{"3 + 1", "3 * 2", "x y"}}},
           {{"${count} + 1", "while (${count}) {}", "1 + 1", "${missing}"},
            "替换变量数据错误: 脚本执行超时(5000ms)",
            {{"3 + 1", "while (3) {}", "1 + 1"}}},
           {{"${count} + 1", "${missing}", "while (1) {}"},
            "替换变量数据错误: 变量值不存在",
            {{"3 + 1"}}},
           {{"${missing}"}, "替换变量数据错误: 变量值不存在", {}},
       }) {
    // The lambda appends to the same list for every case, so it must be emptied first.
    calls.clear();
    auto tree = ConvertVariable(deadline, client, variables, c.settings, evaluate);
    EXPECT_EQ(tree ? json::Marshal(*tree) : tree.error().Message(), c.want) << c.settings;
    EXPECT_EQ(calls, c.calls) << c.settings;
  }
}

}  // namespace
}  // namespace service::flow
