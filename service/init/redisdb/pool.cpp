#include "service/init/redisdb/pool.h"

#include <algorithm>
#include <thread>

namespace service::redisdb {

size_t DefaultPoolSize() { return 10 * std::max<size_t>(1, std::thread::hardware_concurrency()); }

Pool::Pool(PoolOptions options)
    : options_([&] {
        if (options.size == 0) options.size = DefaultPoolSize();
        return std::move(options);
      }()) {}

std::expected<Pool::Lease, Failure> Pool::Acquire(std::optional<Deadline> deadline) {
  std::vector<std::unique_ptr<Connection>> stale;  // closed after the lock is released
  std::unique_lock lock(mu_);
  const auto now = Clock::now();
  const Deadline wait_until =
      deadline && *deadline < now + options_.pool_timeout ? *deadline : now + options_.pool_timeout;
  for (;;) {
    if (closed_) return std::unexpected(Failure{errors::Error(std::string(kClosed)), false});
    while (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      // Connections the server closed while idle (all of them, after its restart) are dropped
      // here instead of failing calls; a cheap check that never blocks.
      if (Clock::now() - conn->idle_since < options_.idle_timeout && !conn->PeerClosed())
        return Lease{std::move(conn), true};
      --open_;
      stale.push_back(std::move(conn));
    }
    if (open_ < options_.size) {
      ++open_;
      lock.unlock();
      auto conn = Connection::Dial(options_.addr, options_.password, options_.timeouts, deadline);
      if (conn) return Lease{std::move(*conn), false};
      lock.lock();
      --open_;
      freed_.notify_one();
      return std::unexpected(conn.error());
    }
    if (freed_.wait_until(lock, wait_until) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.size && !closed_) {
      const bool by_deadline = deadline && *deadline <= wait_until;
      return std::unexpected(
          Failure{errors::Error(by_deadline ? std::string(kDeadlineExceeded)
                                            : std::string("redis: connection pool timeout")),
                  false});
    }
  }
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  std::unique_lock lock(mu_);
  if (conn->Broken() || closed_) {
    --open_;
    lock.unlock();
    freed_.notify_one();
    return;  // `conn` closes here, outside the lock
  }
  conn->idle_since = Clock::now();
  idle_.push_back(std::move(conn));
  lock.unlock();
  freed_.notify_one();
}

std::expected<std::vector<Reply>, Failure> Pool::Run(const context::Context& ctx,
                                                     const std::vector<Args>& commands) {
  const std::optional<Deadline> deadline = ctx.GetDeadline();
  // Checked before borrowing, so that a late call does not spoil a pooled connection.
  if (deadline && *deadline <= Clock::now()) {
    return std::unexpected(Failure{errors::Error(std::string(kDeadlineExceeded)), false});
  }
  for (int attempt = 0;; ++attempt) {
    auto lease = Acquire(deadline);
    if (!lease) return std::unexpected(lease.error());
    auto replies = lease->conn->Run(commands, deadline);
    Release(std::move(lease->conn));
    if (replies) return replies;
    // A connection the server dropped while it sat idle fails on first use, before the server
    // saw the command: one try on a fresh connection is safe.
    if (lease->reused && replies.error().retryable && attempt == 0) continue;
    return std::unexpected(replies.error());
  }
}

errors::Result<void> Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail(std::string(kClosed));
    closed_ = true;
    open_ -= idle_.size();
    idle.swap(idle_);
  }
  freed_.notify_all();
  return {};
}

}  // namespace service::redisdb
