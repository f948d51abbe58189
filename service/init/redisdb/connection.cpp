/*
 * Runs Redis commands over one blocking hiredis socket while keeping every wait within a deadline.
 * Dial parses the address, connects and authenticates; Run then queues a batch, flushes it with
 * Write and collects one reply per command through ReadReply, which copies each into a Reply. Each
 * step's limit is the nearer of its configured timeout and the caller's deadline. A failed write
 * or read marks the connection broken for good, and Run then refuses further work. Nothing here
 * locks, so a connection serves one caller at a time.
 */
#include "service/init/redisdb/connection.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

namespace service::redisdb {
namespace {

// Without a call deadline the step's own limit stands.
Deadline Earliest(Deadline io, std::optional<Deadline> call) {
  return call && *call < io ? *call : io;
}

// Splits into whole seconds and the remainder: 2,500,000 µs gives 2 s and 500,000 µs. The 1 ms
// floor means a wait may overrun its deadline by up to that much.
timeval ToTimeval(std::chrono::microseconds d) {
  // A zero timeout means "block forever" to the kernel: never hand it one.
  if (d.count() < 1000) d = std::chrono::microseconds(1000);
  return timeval{static_cast<time_t>(d.count() / 1000000),
                 static_cast<suseconds_t>(d.count() % 1000000)};
}

// Keeps SIGPIPE (a write to a socket the server has closed) from ending the process while it
// lives: the signal is blocked in this thread only, and one it raised is consumed before the
// thread's mask is restored. The write then fails with EPIPE like any broken connection.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE pending before the guard was not raised by our write, so the destructor must leave
    // it for its owner.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      const timespec zero{};
      // The zero timeout makes this a poll that returns at once when nothing is pending. It has to
      // come before the mask is restored, since unblocking a pending SIGPIPE would deliver it.
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Deep copy, so the hiredis reply can be freed afterwards. Text is copied by length and not up to
// a NUL, which keeps values binary-safe; arrays recurse, as nested replies like CLUSTER SLOTS
// need.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::Text;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::Status;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::Kind::Error;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    // Takes the nil reply and also any type without a case above.
    default:
      out.kind = Reply::Kind::Nil;
  }
  return out;
}

}  // namespace

errors::Result<Endpoint> ParseAddr(const std::string& addr) {
  // The last colon separates the port, so an IPv6 host keeps its own: "[::1]:6379" gives host
  // "::1" and port 6379.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == addr.size()) {
    return errors::Fail(fmt::format("redis: invalid address {:?}: want host:port", addr));
  }
  Endpoint ep;
  ep.host = addr.substr(0, colon);
  if (ep.host.size() > 2 && ep.host.front() == '[' && ep.host.back() == ']') {
    ep.host = ep.host.substr(1, ep.host.size() - 2);
  }
  const char* first = addr.data() + colon + 1;
  const char* last = addr.data() + addr.size();
  auto [end, ec] = std::from_chars(first, last, ep.port);
  // from_chars stops at the first character that is not part of the number, so "6379x" is caught
  // by `end != last`; 70000 fails as out of range.
  if (ec != std::errc() || end != last || ep.port <= 0 || ep.port > 65535) {
    return errors::Fail(fmt::format("redis: invalid port in address {:?}", addr));
  }
  return ep;
}

// Takes ownership of `context`, which the destructor frees together with its socket.
Connection::Connection(redisContext* context, std::string addr, Timeouts timeouts)
    : context_(context), addr_(std::move(addr)), timeouts_(timeouts) {}

Connection::~Connection() {
  if (context_ != nullptr) redisFree(context_);
}

std::expected<std::unique_ptr<Connection>, Failure> Connection::Dial(
    const std::string& addr, const std::string& password, const Timeouts& timeouts,
    std::optional<Deadline> deadline) {
  auto ep = ParseAddr(addr);
  if (!ep) return std::unexpected(Failure{ep.error(), false});
  const auto now = Clock::now();
  // Checked against the same `now` that the timeout below is computed from, so a deadline that
  // passes this test leaves a positive time to connect.
  if (deadline && *deadline <= now) {
    return std::unexpected(Failure{errors::Error(std::string(kDeadlineExceeded)), false});
  }
  // With a dial timeout of 5 s and a call deadline 2 s away, the connect gets 2 s.
  const Deadline until = Earliest(now + timeouts.dial, deadline);
  redisContext* c = redisConnectWithTimeout(
      ep->host.c_str(), ep->port,
      ToTimeval(std::chrono::duration_cast<std::chrono::microseconds>(until - now)));
  if (c == nullptr) {
    return std::unexpected(
        Failure{errors::Error(fmt::format("dial tcp {}: out of memory", addr)), false});
  }
  if (c->err != 0) {
    // errstr lives inside the context, so the text must be built before redisFree.
    std::string text = fmt::format("dial tcp {}: {}", addr, c->errstr);
    redisFree(c);
    return std::unexpected(Failure{errors::Error(std::move(text)), true});
  }
  // From here the Connection owns `c`, and the early returns below close it.
  std::unique_ptr<Connection> conn(new Connection(c, addr, timeouts));
  if (!password.empty()) {
    // AUTH gets the usual write and read timeouts, so without a call deadline Dial as a whole may
    // outlast `timeouts.dial`.
    auto replies = conn->Run({{"AUTH", password}}, deadline);
    if (!replies) return std::unexpected(replies.error());
    if (auto err = (*replies)[0].Err()) return std::unexpected(Failure{*err, false});
  }
  return conn;
}

// Peeks without blocking or consuming. An idle healthy socket has nothing to read and reports
// EAGAIN. Use it only between commands, because an outstanding reply would also count as closed.
bool Connection::PeerClosed() const {
  char byte;
  const ssize_t n = recv(context_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return true;  // end of stream, or bytes no command asked for
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Gives the kernel only the time still left, so repeated partial reads or writes share one
// deadline instead of each starting a full timeout. False means the time is already used up.
bool Connection::SetSocketTimeout(int option, Deadline until) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
  if (left.count() <= 0) return false;
  const timeval tv = ToTimeval(left);
  setsockopt(context_->fd, SOL_SOCKET, option, &tv, sizeof tv);
  return true;
}

Failure Connection::IoFailure(std::string_view op, int saved_errno, Deadline io_deadline,
                              std::optional<Deadline> deadline) {
  // After a partial exchange, late replies could still arrive and be taken for answers to later
  // commands, so the connection cannot be reused.
  broken_ = true;
  const bool timed_out = saved_errno == EAGAIN || saved_errno == EWOULDBLOCK ||
                         (context_->err == 0 && Clock::now() >= io_deadline);
  if (timed_out) {
    // `io_deadline` is the minimum of both limits, so this holds just when the caller's deadline
    // was the one that ran out. Timeouts carry false in the Failure, other connection errors true.
    if (deadline && *deadline <= io_deadline) {
      return Failure{errors::Error(std::string(kDeadlineExceeded)), false};
    }
    return Failure{errors::Error(fmt::format("{} tcp {}: i/o timeout", op, addr_)), false};
  }
  const char* what = context_->err != 0 ? context_->errstr : "connection error";
  return Failure{errors::Error(fmt::format("{} tcp {}: {}", op, addr_, what)), true};
}

std::expected<void, Failure> Connection::Write(std::optional<Deadline> deadline) {
  const Deadline io_deadline = Earliest(Clock::now() + timeouts_.write, deadline);
  const SigpipeGuard no_sigpipe;
  int done = 0;
  while (done == 0) {
    if (!SetSocketTimeout(SO_SNDTIMEO, io_deadline)) {
      return std::unexpected(IoFailure("write", EAGAIN, io_deadline, deadline));
    }
    // A stale EAGAIN from an earlier call would make a different failure look like a timeout.
    errno = 0;
    if (redisBufferWrite(context_, &done) != REDIS_OK) {
      return std::unexpected(IoFailure("write", errno, io_deadline, deadline));
    }
  }
  return {};
}

std::expected<Reply, Failure> Connection::ReadReply(Deadline io_deadline,
                                                    std::optional<Deadline> deadline) {
  for (;;) {
    void* raw = nullptr;
    // The parser is asked before the socket because one read can bring several replies. If three
    // arrive together, the second and third are served from the buffer; reading first would wait
    // for bytes that never come.
    if (redisGetReplyFromReader(context_, &raw) != REDIS_OK) {
      // A protocol error is not a timeout: errno 0 and the maximal deadline keep IoFailure from
      // classing it as one.
      return std::unexpected(IoFailure("read", 0, Deadline::max(), deadline));
    }
    if (raw != nullptr) {
      std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw),
                                                         freeReplyObject);
      return Convert(reply.get());
    }
    // Reached only when the buffered bytes hold no complete reply, so replies already received are
    // still returned after the deadline.
    if (!SetSocketTimeout(SO_RCVTIMEO, io_deadline)) {
      return std::unexpected(IoFailure("read", EAGAIN, io_deadline, deadline));
    }
    errno = 0;
    if (redisBufferRead(context_) != REDIS_OK) {
      return std::unexpected(IoFailure("read", errno, io_deadline, deadline));
    }
  }
}

// Replies come back in command order, with server error replies as ordinary elements. An I/O
// failure discards the replies already read, though the server may have executed some of the
// commands.
std::expected<std::vector<Reply>, Failure> Connection::Run(const std::vector<Args>& commands,
                                                           std::optional<Deadline> deadline) {
  if (broken_) {
    return std::unexpected(Failure{errors::Error("redis: connection is broken"), true});
  }
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const Args& args : commands) {
    argv.clear();
    lens.clear();
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lens.data()) !=
        REDIS_OK) {
      // Commands queued earlier in the batch remain in the output buffer, and a later Run would
      // send them ahead of its own.
      broken_ = true;
      return std::unexpected(
          Failure{errors::Error(fmt::format("redis {}: cannot queue command", addr_)), false});
    }
  }
  if (auto written = Write(deadline); !written) return std::unexpected(written.error());
  // Starts once the write is done and covers the whole batch: with a 3 s read timeout, 100 replies
  // share those 3 s.
  const Deadline io_deadline = Earliest(Clock::now() + timeouts_.read, deadline);
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    auto reply = ReadReply(io_deadline, deadline);
    if (!reply) return std::unexpected(reply.error());
    replies.push_back(std::move(*reply));
  }
  return replies;
}

}  // namespace service::redisdb
