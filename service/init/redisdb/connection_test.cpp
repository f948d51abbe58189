// Connection failures that need no Redis server: a peer that hangs up mid-write.
#include "service/init/redisdb/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace service::redisdb {
namespace {

TEST(ConnectionTest, PeerHangingUpDuringAWriteBreaksTheConnectionNotTheProcess) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::thread hang_up([listener] { close(accept(listener, nullptr, nullptr)); });

  auto conn = Connection::Dial(fmt::format("127.0.0.1:{}", ntohs(addr.sin_port)), "", Timeouts{},
                               std::nullopt);
  hang_up.join();
  close(listener);
  ASSERT_TRUE(conn) << conn.error().error.Message();
  // Far more than the socket buffers hold: the write outlives the peer (EPIPE, not SIGPIPE).
  auto replies = (*conn)->Run({{"SET", "k", std::string(32 << 20, 'x')}}, std::nullopt);
  ASSERT_FALSE(replies);
  EXPECT_TRUE((*conn)->Broken());
  EXPECT_TRUE(replies.error().error.Message().starts_with("write tcp 127.0.0.1:"))
      << replies.error().error.Message();
}

}  // namespace
}  // namespace service::redisdb
