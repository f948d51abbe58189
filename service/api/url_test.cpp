#include "service/api/url.h"

#include <gtest/gtest.h>

namespace service::api {
namespace {

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"core/node/_id/abc", "core/node/_id/abc"}, {"core/user/a b", "core/user/a%20b"},
      {"ext/ext/t/x/y", "ext/ext/t/x/y"},         {"a-_.~$&+,:;=@b", "a-_.~$&+,:;=@b"},
      {"a?b#c%d\"", "a%3Fb%23c%25d%22"},          {"节", "%E8%8A%82"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePath(c.in), c.want) << c.in;
}

TEST(EncodeQuery, SortsByNameAndFormEncodes) {
  const struct {
    Params in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"query", "{\"a\":1}"}}, "query=%7B%22a%22%3A1%7D"},
      {{{"query", "{}"}, {"archive", "true"}}, "archive=true&query=%7B%7D"},
      {{{"q", "a b+c/d~e"}}, "q=a+b%2Bc%2Fd~e"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeQuery(c.in), c.want);
}

TEST(URL, WritesSchemeHostEncodedPathAndQuery) {
  EXPECT_EQ((URL{"http", "core:9000", "core/user/a b", ""}).String(),
            "http://core:9000/core/user/a%20b");
  EXPECT_EQ((URL{"https", "gw", "core/data/query", "query=1"}).String(),
            "https://gw/core/data/query?query=1");
}

}  // namespace
}  // namespace service::api
