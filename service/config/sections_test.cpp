/*
 * Builds a RabbitMQ section from each row of a table and checks that DNS() returns the exact AMQP
 * URL, percent-encoding included.
 */
#include "service/config/sections.h"

#include <gtest/gtest.h>

namespace service::config {
namespace {

TEST(RabbitMQ, DNSEncodesCredentialsAndVHost) {
  struct Case {
    std::string user, password, vhost, want;
  };
  // An empty vhost leaves a bare slash at the end, while the vhost "/" must come out as %2F, so
  // the two stay distinguishable.
  const Case cases[] = {
      {"guest", "guest", "", "amqp://guest:guest@h:5672/"},
      {"guest", "guest", "/", "amqp://guest:guest@h:5672/%2F"},
      {"u", "pa/ss", "v", "amqp://u:pa%2Fss@h:5672/v"},
      {"a:b@c", "p@:?#%[] ", "v/h?x",
       "amqp://a%3Ab%40c:p%40%3A%3F%23%25%5B%5D%20@h:5672/v%2Fh%3Fx"},
      {"用户", "-._~", "", "amqp://%E7%94%A8%E6%88%B7:-._~@h:5672/"},
  };
  for (const Case& c : cases) {
    RabbitMQ section{.Host = "h",
                     .Port = 5672,
                     .Username = c.user,
                     .Password = c.password,
                     .VHost = c.vhost,
                     .Exchange = "",
                     .Queue = ""};
    EXPECT_EQ(section.DNS(), c.want) << c.password;
  }
}

}  // namespace
}  // namespace service::config
