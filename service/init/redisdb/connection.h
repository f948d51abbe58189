// One connection to one Redis server over hiredis's blocking API.
//
// A Connection is used by one thread at a time (a pool lends it out) and owns its hiredis
// context. Every exchange is bounded by the read/write timeouts and by the caller's deadline;
// an I/O error, a timeout or a protocol error leaves the connection broken, and its owner
// discards it (a late reply could otherwise be read as the answer to the next command).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/redisdb/commands.h"
#include "service/init/redisdb/reply.h"

struct redisContext;

namespace service::redisdb {

using Clock = context::Clock;
using Deadline = context::Deadline;

struct Timeouts {
  std::chrono::milliseconds dial{std::chrono::seconds(10)};
  std::chrono::milliseconds read{std::chrono::seconds(10)};
  std::chrono::milliseconds write{std::chrono::seconds(10)};
};

// A failed exchange. `retryable` is false when another attempt cannot help in time: the
// deadline or a timeout has passed, or the client is closed.
struct Failure {
  errors::Error error;
  bool retryable = false;
};

// The text of a call whose context deadline passed.
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

// "host:port" (or "[v6]:port") split into its parts; a clear error for anything else.
struct Endpoint {
  std::string host;
  int port = 0;
};
errors::Result<Endpoint> ParseAddr(const std::string& addr);

class Connection {
 public:
  // Connects to `addr`, and authenticates when `password` is not empty. The dial is bounded by
  // the dial timeout and `deadline`.
  static std::expected<std::unique_ptr<Connection>, Failure> Dial(const std::string& addr,
                                                                  const std::string& password,
                                                                  const Timeouts& timeouts,
                                                                  std::optional<Deadline> deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends all `commands` in one write and reads one reply each (server errors are error
  // replies, not failures).
  std::expected<std::vector<Reply>, Failure> Run(const std::vector<Args>& commands,
                                                 std::optional<Deadline> deadline);

  bool Broken() const { return broken_; }
  // True when the idle connection cannot serve another exchange: the server closed it (it sent
  // its end of stream) or sent something unasked. Reads nothing and never waits.
  bool PeerClosed() const;
  const std::string& Addr() const { return addr_; }
  Clock::time_point idle_since;

 private:
  Connection(redisContext* context, std::string addr, Timeouts timeouts);
  std::expected<void, Failure> Write(std::optional<Deadline> deadline);
  std::expected<Reply, Failure> ReadReply(Deadline io_deadline, std::optional<Deadline> deadline);
  // The failure for hiredis's current error during `op` ("read" or "write").
  Failure IoFailure(std::string_view op, int saved_errno, Deadline io_deadline,
                    std::optional<Deadline> deadline);
  bool SetSocketTimeout(int option, Deadline until);

  redisContext* context_;
  std::string addr_;
  Timeouts timeouts_;
  bool broken_ = false;
};

}  // namespace service::redisdb
