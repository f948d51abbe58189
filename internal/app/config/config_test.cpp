/*
 * Runs the configuration code end to end: tests on the fixture write small files into a scratch
 * directory, load them by relative path and compare the resulting fields or error text. The
 * fixture switches the working directory, because the search resolves relative paths against it,
 * and puts it back afterwards. Table-driven tests keep input and expected outcome side by side,
 * with a trace naming the failing case. Printing is tested on records built in memory. Only the
 * last test touches the shared instance C, which can be filled once per process; the others that
 * read files go through Load.
 */
#include "internal/app/config/config.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "internal/app/config/source.h"

namespace app::config {
namespace {

namespace fs = std::filesystem;

// Each test works in a fresh directory that is also the working directory.
class ConfigTest : public ::testing::Test {
 protected:
  // Saves the current directory before switching, so a TearDown must come before the next SetUp;
  // two in a row would save the scratch directory as the place to return to.
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("app_config_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before deleting it, so the process does not keep a working directory
    // that no longer exists.
    fs::current_path(saved_cwd_);
    fs::remove_all(dir_);
  }
  // Names are relative to the scratch directory, and their parent directories are created on the
  // way. An existing file is replaced, and the temporary stream closes at the end of its
  // statement, so a following load sees the whole text.
  void Write(const std::map<std::string, std::string>& files) {
    for (const auto& [name, text] : files) {
      fs::create_directories((dir_ / name).parent_path());
      std::ofstream(dir_ / name) << text;
    }
  }
  std::string Dir() const { return dir_.string(); }

  fs::path saved_cwd_;
  fs::path dir_;
};

TEST_F(ConfigTest, SearchRulesAndFormats) {
  struct Case {
    std::map<std::string, std::string> files;
    std::string path;
    std::string run_mode;  // expected RunMode, or
    std::string error;     // the expected error text (with the directory as %s)
  };
  // The requested extension selects the parser, while the search may pick a file with another one:
  // asking for config/app.yaml with both files present reads app.json, as YAML. An empty
  // extension, as in "config/app.", reads dotenv. A bare app.yaml names no directory, so nothing
  // is searched and the error lists [], whereas ./app.yaml finds the same file.
  const Case cases[] = {
      {{{"config/app.yml", "RunMode: yml\n"}}, "config/app.yaml", "yml", ""},
      {{{"config/app.json", "RunMode: yaml-in-json\n"}, {"config/app.yaml", "RunMode: yaml\n"}},
       "config/app.yaml",
       "yaml-in-json",
       ""},
      {{{"app.yaml", "RunMode: here\n"}},
       "app.yaml",
       "",
       "Fatal error config file:  Config File \"app\" Not Found in \"[]\""},
      {{{"app.yaml", "RunMode: here\n"}}, "./app.yaml", "here", ""},
      {{{"config/app.yaml", "RunMode: here\n"}},
       "nowhere/app.yaml",
       "",
       "Fatal error config file:  Config File \"app\" Not Found in \"[%s/nowhere]\""},
      {{{"config/app.json", "# dotenv\nRUNMODE=dotenv\nLOG.LEVEL=3\n"}},
       "config/app.",
       "dotenv",
       ""},
      {{{"c/app.json", R"({"RunMode": "json", "Log": {"Level": 4}})"}}, "c/app.json", "json", ""},
      {{{"c/app.toml", "RunMode = \"toml\"\n[Log]\nLevel = 4\n"}}, "c/app.toml", "toml", ""},
      {{{"c/app.env", "export RunMode='env # kept'\n"}}, "c/app.env", "env # kept", ""},
      {{{"c/app.hcl", "RunMode = \"x\"\n"}},
       "c/app.hcl",
       "",
       "Fatal error config file:  Unsupported Config Type \"hcl\""},
      {{{"c/app.json", "{\"RunMode\": "}},
       "c/app.json",
       "",
       "Fatal error config file:  While parsing config: "},
      {{{"c/app.yaml", "RunMode: [a\n"}},
       "c/app.yaml",
       "",
       "Fatal error config file:  While parsing config: "},
      {{{"c/app.toml", "RunMode = \n"}},
       "c/app.toml",
       "",
       "Fatal error config file:  While parsing config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The fixture has already run SetUp, so each round undoes it first. A fresh directory matters
    // because a leftover c/app.json could be found in place of the next case's c/app.toml.
    TearDown();
    SetUp();
    Write(c.files);
    auto config = Load({c.path});
    if (c.error.empty()) {
      ASSERT_TRUE(config.has_value()) << config.error().Message();
      EXPECT_EQ(config->RunMode, c.run_mode);
    } else {
      ASSERT_FALSE(config.has_value());
      std::string expected = c.error;
      if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, Dir());
      // Only the start is compared, so the parser's own wording after "While parsing config: "
      // stays out of the test.
      EXPECT_EQ(config.error().Message().substr(0, expected.size()), expected);
    }
  }
}

TEST_F(ConfigTest, LastPathNamesTheFileAndEveryDirectoryIsSearched) {
  Write({{"b/app.toml", "RunMode = \"b\"\n"}});
  auto config = Load({"a/other.json", "b/app.toml"});
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  EXPECT_EQ(config->RunMode, "b");
  // The failure lists both directories in argument order, made absolute and separated by one
  // space; the name other.json plays no part.
  auto missing = Load({"a/other.json", "b/none.toml"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "Fatal error config file:  Config File \"none\" Not Found in \"[" + Dir() + "/a " +
                Dir() + "/b]\"");
}

TEST_F(ConfigTest, EnvironmentOverridesOnlyKeysInTheFile) {
  ::setenv("LOG.LEVEL", "5", 1);
  ::setenv("REDIS.PASSWORD", "", 1);  // empty: no override
  ::setenv("MONGO.ADDR", "mongodb://env", 1);
  // LOG.LEVEL and MONGO.ADDR each meet one file that has the key and one that lacks it. The second
  // file's Mongo.Addr is empty but still counts as present, so it takes the override.
  Write({{"with/app.yaml", "Log:\n  Level: 4\nRedis:\n  Password: file\n"},
         {"without/app.yaml", "Log:\n  Format: json\nMongo:\n  Addr: ''\n"}});
  // Both loads run while the variables are set. The variables are removed before the first ASSERT,
  // since a failing ASSERT leaves the test at once and would let them leak into later tests.
  auto with = Load({"with/app.yaml"});
  auto without = Load({"without/app.yaml"});
  ::unsetenv("LOG.LEVEL");
  ::unsetenv("REDIS.PASSWORD");
  ::unsetenv("MONGO.ADDR");
  ASSERT_TRUE(with.has_value()) << with.error().Message();
  ASSERT_TRUE(without.has_value()) << without.error().Message();
  EXPECT_EQ(with->Log.Level, 5);
  EXPECT_EQ(with->Redis.Password, "file");
  EXPECT_EQ(with->Mongo.Addr, "");
  EXPECT_EQ(without->Log.Level, 0);
  EXPECT_EQ(without->Mongo.Addr, "mongodb://env");
}

TEST_F(ConfigTest, LenientConversionsAndDecodeErrors) {
  struct Case {
    std::string yaml;
    std::function<void(const Config&)> check;  // null when decoding must fail
    std::string problem;                       // part of the decode error
  };
  // Keys match without regard to case (printconfig, PRINTCONFIG). Text conversion has limits: t is
  // a flag but yes is not, and 1.5 is refused for an integer. The entry with two bad values
  // expects both in one error, with an empty line between the count and the list.
  const Case cases[] = {
      {"Log: {Level: '5'}\nprintconfig: 'true'\n",
       [](const Config& c) {
         EXPECT_EQ(c.Log.Level, 5);
         EXPECT_TRUE(c.PrintConfig);
       },
       ""},
      {"PRINTCONFIG: 1\nswagger: 0\nCORS: {enable: t}\n",
       [](const Config& c) {
         EXPECT_TRUE(c.PrintConfig);
         EXPECT_FALSE(c.Swagger);
         EXPECT_TRUE(c.CORS.Enable);
       },
       ""},
      {"Redis: {Addrs: 'a:1,b:2'}\nCORS: {AllowOrigins: [x, 5]}\nGZIP: {ExcludedPaths: ''}\n",
       [](const Config& c) {
         EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
         EXPECT_EQ(c.CORS.AllowOrigins, (std::vector<std::string>{"x", "5"}));
         // An empty text gives a list that is present with no elements, unlike the key left out of
         // the file, which stays absent.
         EXPECT_EQ(c.GZIP.ExcludedPaths, std::vector<std::string>{});
         EXPECT_FALSE(c.CORS.AllowMethods.has_value());
       },
       ""},
      {"Mongo: {PoolSize: 18446744073709551615, HeartbeatInterval: 65535}\nInflux: {Timeout: -3}\n"
       "API: {Timeout: -5, ServiceHosts: {core: h1}, MaxBodySize: 8}\nRunMode: 12\nLog: {Hook: "
       "mongo}\n",
       [](const Config& c) {
         // The largest values that fit: 2^64-1 for 64 bits and 65535 for 16. One more, 65536, is
         // among the failing entries below.
         EXPECT_EQ(c.Mongo.PoolSize, 18446744073709551615u);
         EXPECT_EQ(c.Mongo.HeartbeatInterval, 65535);
         EXPECT_EQ(c.Influx.Timeout, -3);
         EXPECT_EQ(c.API.Timeout, -5);
         EXPECT_EQ(c.API.ServiceHosts.at("core"), "h1");
         EXPECT_EQ(c.API.MaxBodySize, 8);
         EXPECT_EQ(c.RunMode, "12");
         EXPECT_TRUE(c.Log.Hook.IsMongo());
       },
       ""},
      {"Mongo: {HeartbeatInterval: 65536}\n", nullptr,
       "* cannot parse 'Mongo.HeartbeatInterval' as uint16: \"65536\" is out of range"},
      {"Mongo: {PoolSize: -1}\n", nullptr, "'Mongo.PoolSize' as uint64"},
      {"Log: {Level: abc}\nRedis: {PoolSize: 1.5}\n", nullptr,
       "2 error(s) decoding:\n\n* cannot parse 'Log.Level' as int64: \"abc\" is not an "
       "integer\n* cannot parse 'Redis.PoolSize'"},
      {"Swagger: yes\n", nullptr, "'Swagger' as bool"},
      {"Log: 5\n", nullptr, "'Log' expected a map, got 'string'"},
      {"RunMode: {a: 1}\n", nullptr, "'RunMode' as string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Write({{"c/app.yaml", c.yaml}});
    auto config = Load({"c/app.yaml"});
    if (c.check) {
      ASSERT_TRUE(config.has_value()) << config.error().Message();
      c.check(*config);
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().Message().rfind("unable to decode into struct:  ", 0), 0u);
      EXPECT_NE(config.error().Message().find(c.problem), std::string::npos)
          << config.error().Message();
    }
  }
}

// A file nested deeper than 1000 levels is refused with an error in every format; before, a deep
// TOML key or dotenv key overflowed the stack (in the TOML reader, or in the environment walk).
TEST_F(ConfigTest, DeepNestingIsRefusedInEveryFormat) {
  auto dotted = [](int components) {
    std::string key = "a";
    for (int i = 1; i < components; ++i) key += ".a";
    return key;
  };
  const int deep = 100000;
  std::string yaml;  // block maps, 1100 levels: the YAML reader stops at about 500 itself
  // Line i is indented by i spaces, so each key sits inside the one above; the indentation makes
  // the text about 600 KB.
  for (int i = 0; i < 1100; ++i) yaml += std::string(i, ' ') + "b:\n";
  struct Case {
    std::string name, text, problem;
  };
  const Case refused[] = {
      {"app.toml", dotted(deep) + " = 1\n", "line 1: key nested deeper than 1000 levels"},
      {"app.toml", "x = 1\n[" + dotted(deep) + "]\n", "line 2: key nested deeper than 1000 levels"},
      {"app.env", dotted(deep) + "=1\n", "line 1: key nested deeper than 1000 levels"},
      {"app.yaml", yaml + std::string(1100, ' ') + "c: 1\n", "yaml-cpp: error"},
      {"app.json", "{\"a\":" + std::string(deep, '[') + std::string(deep, ']') + "}",
       "JSON nested deeper than 1000 levels"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name + ": " + c.problem);
    Write({{"c/" + c.name, c.text}});
    auto config = Load({"c/" + c.name});
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().Message().rfind("Fatal error config file:  While parsing config: ", 0),
              0u)
        << config.error().Message();
    EXPECT_NE(config.error().Message().find(c.problem), std::string::npos)
        << config.error().Message();
    // The cases share the base name app, and the search tries several extensions, so a file left
    // behind could be found in place of the next one.
    fs::remove(dir_ / "c" / c.name);
  }
  // Just inside the limit everything still reads.
  Write({{"ok/app.env", dotted(1000) + "=1\nRunMode=env\n"},
         {"ok/app.toml", "RunMode = \"toml\"\n" + dotted(1000) + " = 1\n"}});
  // dotted(1000) has exactly 1000 components, the deepest key allowed, so a check that is off by
  // one would refuse these files.
  for (std::string path : {"ok/app.env", "ok/app.toml"}) {
    auto config = Load({path});
    ASSERT_TRUE(config.has_value()) << path << ": " << config.error().Message();
  }
}

TEST_F(ConfigTest, JsonNumbersDecodeIntoIntegerFields) {
  // JSON 4.0 is a whole number and decodes to 4, whereas 1.5 is refused in the conversion test.
  // The lower-case keys still reach Log.Level and Mongo.PoolSize.
  Write({{"c/app.json", R"({"log": {"level": 4.0}, "mongo": {"poolsize": 100}})"}});
  auto config = Load({"c/app.json"});
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  EXPECT_EQ(config->Log.Level, 4);
  EXPECT_EQ(config->Mongo.PoolSize, 100u);
}

TEST_F(ConfigTest, WorkerKeysAndMetricsAddress) {
  Write({{"c/app.yaml",
          "zeebe: {workername: w-1, handlerthreads: 8, maxjobsactive: \"64\", jobtimeout: 60000,\n"
          "        pollinterval: 250, requesttimeout: 5000}\nmetrics: {addr: "
          "\"127.0.0.1:9464\"}\n"}});
  // maxjobsactive is quoted in the file, so it arrives as text and is converted, unlike its
  // neighbours.
  auto config = Load({"c/app.yaml"});
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  EXPECT_EQ(config->Zeebe.WorkerName, "w-1");
  EXPECT_EQ(config->Zeebe.HandlerThreads, 8);
  EXPECT_EQ(config->Zeebe.MaxJobsActive, 64);
  EXPECT_EQ(config->Zeebe.JobTimeout, 60000);
  EXPECT_EQ(config->Zeebe.PollInterval, 250);
  EXPECT_EQ(config->Zeebe.RequestTimeout, 5000);
  EXPECT_EQ(config->Metrics.Addr, "127.0.0.1:9464");
}

// The example configurations shipped with the service load as they are.
TEST(ConfigExamples, ShippedFilesLoad) {
  auto local = Load({QUILLET_SOURCE_DIR "/configs/quillet.yaml"});
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  // Equal only when the optional list is present and empty; an absent one would fail here.
  EXPECT_EQ(local->Zeebe.TenantIds, std::vector<std::string>{});
  auto secured = Load({QUILLET_SOURCE_DIR "/configs/quillet-secured.yaml"});
  ASSERT_TRUE(secured.has_value()) << secured.error().Message();
  EXPECT_FALSE(secured->Zeebe.UsePlaintextConnection);
  EXPECT_EQ(secured->Zeebe.ClientId, "quillet-worker");
  EXPECT_EQ(secured->Zeebe.AuthorizationServerUrl, "https://login.example.com/oauth/token");
  EXPECT_EQ(secured->Zeebe.TenantIds, (std::vector<std::string>{"plant-a", "plant-b"}));
  EXPECT_EQ(secured->Zeebe.ClientSecret, "");
  EXPECT_EQ(secured->Zeebe.FailRetryBackoff, 5000);
}

TEST(ConfigPrint, DeclarationOrderNullsAndMasks) {
  Config config;
  config.PrintConfig = true;
  config.Redis.Password = "secret";
  config.Redis.Addrs = std::vector<std::string>{"127.0.0.1:6379"};
  config.JWTAuth.SigningKey = "key";
  config.MQTT.Password = "";
  config.API.Host = "a<b";
  config.Zeebe.ClientId = "worker";
  config.Zeebe.ClientSecret = "oauth-secret";
  auto text = MarshalConfig(config);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->rfind("{\n \"RunMode\": \"\",\n \"PrintConfig\": true,\n \"Swagger\": false,\n"
                        " \"FileServer\": \"\",\n \"SVG\": \"\",\n \"Log\": {\n  \"Level\": 0,\n",
                        0),
            0u)
      << *text;
  for (std::string part : {"\"HookLevels\": null", "\"Timeout\": null", "\"Password\": \"******\"",
                           "\"SigningKey\": \"******\"", "\"Addrs\": [\n   \"127.0.0.1:6379\"\n  ]",
                           "\"ExcludedExtentions\": null", "\"Host\": \"a\\u003cb\"",
                           "\"ServiceHosts\": null,\n  \"MaxBodySize\": 0\n }",
                           "\"ClientId\": \"worker\",\n  \"ClientSecret\": \"******\""}) {
    EXPECT_NE(text->find(part), std::string::npos) << part;
  }
  // The search is case-sensitive: the key "ClientSecret" does not match, so a hit would mean that
  // one of the two secret values was printed unmasked.
  EXPECT_EQ(text->find("secret"), std::string::npos);
  EXPECT_EQ(text->find("\"key\""), std::string::npos);
  EXPECT_NE(text->find("\"MQTT\": {\n  \"Host\": \"\",\n  \"Port\": 0,\n  \"Username\": \"\",\n"
                       "  \"Password\": \"\"\n }"),
            std::string::npos);
  EXPECT_NE(text->find(" \"Zeebe\": {"), std::string::npos);
  // Metrics is the last field of Config, so its section closes the text. There is no line feed at
  // the end; PrintWithJSON adds it.
  EXPECT_TRUE(
      text->ends_with(" \"JS\": {\n  \"Timeout\": 0,\n  \"MemoryLimit\": 0,\n"
                      "  \"ModulesDir\": \"\",\n  \"KeptContexts\": 0,\n  \"SlowPerProject\": 0,\n"
                      "  \"EvaluatorsMemory\": 0\n },\n \"Metrics\": {\n  "
                      "\"Addr\": \"\"\n }\n}"))
      << *text;
}

TEST(ConfigDebugMode, OnlyLowerCaseDebug) {
  for (auto [mode, debug] : std::initializer_list<std::pair<std::string, bool>>{
           {"debug", true}, {"Debug", false}, {" debug", false}, {"debug ", false}, {"", false}}) {
    Config config;
    config.RunMode = mode;
    EXPECT_EQ(config.IsDebugMode(), debug) << mode;
  }
}

TEST(ConfigQuote, GoEscapes) {
  // The line feed and tab have short escapes, 0x01 becomes \x and two digits, and valid UTF-8 such
  // as 中 is kept. The byte 0xff below cannot occur in UTF-8, so it is written by its value.
  EXPECT_EQ(source::Quote("a\"b\\c\n\t\x01 中"), R"("a\"b\\c\n\t\x01 中")");
  EXPECT_EQ(source::Quote("\xff"), R"("\xff")");
}

TEST_F(ConfigTest, MustLoadFailsWithTheFatalLineAndLoadsOnlyOnce) {
  // EXPECT_EXIT makes the call in a child process, so this process's once_flag stays unused and
  // the next MustLoad still loads.
  EXPECT_EXIT(MustLoad("missing/app.yaml"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Fatal error config file:  "
              "Config File \"app\" Not Found in \"\\[.*/missing\\]\"\n$");
  Write({{"one/app.yaml", "RunMode: one\n"}, {"two/app.yaml", "RunMode: two\n"}});
  MustLoad("one/app.yaml");
  EXPECT_EQ(C.RunMode, "one");
  // Returns without reading two/app.yaml. The std::string argument also covers the template
  // overload with something other than a literal.
  MustLoad(std::string("two/app.yaml"));
  EXPECT_EQ(C.RunMode, "one");
}

}  // namespace
}  // namespace app::config
