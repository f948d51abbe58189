/*
 * Checks the topic functions with tables of inputs and expected results, needing no broker.
 * Splitting and joining are tried with both the MQTT and the AMQP separator. Each validation input
 * goes through the name check and the filter check, since the two differ only over wildcards.
 */
#include "service/init/mq/topic.h"

#include <gtest/gtest.h>

namespace service::mq {
namespace {

using Parts = std::vector<std::string>;

TEST(SplitTopic, Limits) {
  struct Case {
    std::string topic;
    char separator;
    int n;
    Parts want;
  };
  // Covers the limit on both sides of the real part count: n = 5 on three parts adds no padding,
  // and n = 1 returns the text uncut. Empty levels survive, and an empty topic still gives one
  // part.
  const Case cases[] = {
      {"a/b/c", '/', 2, {"a", "b/c"}},
      {"a/b/c", '/', -1, {"a", "b", "c"}},
      {"a/b/c", '/', 0, {}},
      {"a/b/c", '/', 1, {"a/b/c"}},
      {"a/b/c", '/', 5, {"a", "b", "c"}},
      {"a.b.c", '.', 2, {"a", "b.c"}},
      {"a//c", '/', -1, {"a", "", "c"}},
      {"", '/', -1, {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitTopic(c.topic, c.separator, c.n), c.want) << c.topic << " n=" << c.n;
  }
}

TEST(JoinTopic, Separators) {
  EXPECT_EQ(JoinTopic({"a", "b", "c"}, '/'), "a/b/c");
  EXPECT_EQ(JoinTopic({"a", "b", "c"}, '.'), "a.b.c");
  EXPECT_EQ(JoinTopic({"a"}, '.'), "a");
  EXPECT_EQ(JoinTopic({}, '/'), "");
}

TEST(TopicMatches, Wildcards) {
  struct Case {
    std::string filter, topic;
    bool want;
  };
  // The less obvious rows: "a/#" matches the parent "a", "+" accepts the empty level in "a/", and
  // a leading wildcard does not reach topics starting with "$".
  const Case cases[] = {
      {"a/b/c", "a/b/c", true}, {"a/b/c", "a/b", false}, {"a/+/c", "a/x/c", true},
      {"a/+", "a/x/c", false},  {"a/#", "a", true},      {"a/#", "a/x/c", true},
      {"#", "a/b", true},       {"#", "$SYS/x", false},  {"+/x", "$SYS/x", false},
      {"a/b", "a/b/c", false},  {"+/+", "a/", true},     {"a/+/c", "a/x/d", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.want) << c.filter << " vs " << c.topic;
  }
}

TEST(CheckTopic, NamesAndFilters) {
  struct Case {
    std::string topic;
    bool name_ok, filter_ok;
  };
  // Rows with a true filter_ok and a false name_ok hold correctly placed wildcards. The two long
  // rows sit on either side of the 65535-byte limit, and the one with an embedded NUL needs its
  // explicit length to get past the NUL.
  const Case cases[] = {
      {"a/b/c", true, true},
      {"/", true, true},
      {"a//b", true, true},
      {"设备/温度", true, true},
      {"$SYS/x", true, true},
      {"with space", true, true},
      {"", false, false},
      {"aud/+", false, true},
      {"aud/#", false, true},
      {"#", false, true},
      {"+/+/x", false, true},
      {"a/#/b", false, false},
      {"a+/b", false, false},
      {"a/b#", false, false},
      {"##", false, false},
      {std::string("a\0b", 3), false, false},
      {"a\x01b", false, false},
      {"a\x7f", false, false},
      {"a\xc2\x85", false, false},      // U+0085, a C1 control
      {"a\xff", false, false},          // not UTF-8
      {"a\xc0\xaf", false, false},      // overlong "/"
      {"a\xed\xa0\x80", false, false},  // a surrogate
      {"a\xef\xbf\xbf", false, false},  // U+FFFF
      {std::string(65535, 'x'), true, true},
      {std::string(65536, 'x'), false, false},
  };
  for (const Case& c : cases) {
    // Cut to 20 bytes so that a failure on the 65536-byte topic does not flood the log.
    const std::string shown = c.topic.substr(0, 20);
    auto name = CheckTopicName(c.topic);
    EXPECT_EQ(name.has_value(), c.name_ok) << shown;
    if (!name) {
      EXPECT_TRUE(name.error().Message().starts_with("invalid MQTT topic name ")) << shown;
    }
    auto filter = CheckTopicFilter(c.topic);
    EXPECT_EQ(filter.has_value(), c.filter_ok) << shown;
    if (!filter) {
      EXPECT_TRUE(filter.error().Message().starts_with("invalid MQTT topic filter ")) << shown;
    }
  }
  // The loop compares only the start of each message; these two pin the full wording, including
  // the quoting of the topic and the reason.
  EXPECT_EQ(CheckTopicName("aud/+").error().Message(),
            "invalid MQTT topic name \"aud/+\": a topic name must not hold the wildcards \"+\" "
            "or \"#\"");
  EXPECT_EQ(CheckTopicFilter("a/#/b").error().Message(),
            "invalid MQTT topic filter \"a/#/b\": \"#\" must be the last level");
}

}  // namespace
}  // namespace service::mq
