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

}  // namespace
}  // namespace service::mq
