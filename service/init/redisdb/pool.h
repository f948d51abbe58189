// A bounded pool of connections to one Redis server.
//
// At most `size` connections are open at once; a caller that finds none free waits for one
// until the pool timeout or its deadline. Connections are dialled on demand, returned after each
// exchange, closed when broken, idle for longer than the idle timeout or closed by the server
// while idle (found when taken from the idle list), and all closed by Close (connections lent
// out at that moment are closed when they come back).
//
// Safe for concurrent use: the idle list, the open count and the closed flag are guarded by the
// pool's mutex; a lent connection belongs to its borrower alone, and dialling happens outside
// the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/init/redisdb/connection.h"

namespace service::redisdb {

// The text of calls made after Close.
inline constexpr std::string_view kClosed = "redis: client is closed";

struct PoolOptions {
  std::string addr;
  std::string password;
  size_t size = 0;  // 0: ten connections per processor
  Timeouts timeouts;
  std::chrono::milliseconds pool_timeout{std::chrono::seconds(11)};  // read timeout + 1 s
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};
};

// The pool size used for a configured size of 0 (or less).
size_t DefaultPoolSize();

class Pool {
 public:
  explicit Pool(PoolOptions options);

  // Runs `commands` on one connection (see Connection::Run). A connection taken from the idle
  // list that turns out to be dead is replaced once by a fresh one.
  std::expected<std::vector<Reply>, Failure> Run(const context::Context& ctx,
                                                 const std::vector<Args>& commands);

  // Closes the idle connections and refuses further calls; an error when already closed.
  errors::Result<void> Close();

  const std::string& Addr() const { return options_.addr; }
  size_t Size() const { return options_.size; }

 private:
  struct Lease {
    std::unique_ptr<Connection> conn;
    bool reused = false;
  };
  std::expected<Lease, Failure> Acquire(std::optional<Deadline> deadline);
  void Release(std::unique_ptr<Connection> conn);

  const PoolOptions options_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently used last
  size_t open_ = 0;
  bool closed_ = false;
};

}  // namespace service::redisdb
