// The hand-over of AMQP deliveries from the connection's I/O thread to one consumer's thread.
//
// Safe for concurrent use: one mutex guards the queue and the closed flag. The queue is unbounded
// (the connection must never wait on a slow handler: it also keeps the heartbeats going).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace service::mq {

struct Delivery {
  std::string routing_key;
  std::string body;
};

class DeliveryQueue {
 public:
  // Appends a delivery; ignored once the queue is closed.
  void Push(Delivery delivery) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      items_.push_back(std::move(delivery));
    }
    ready_.notify_one();
  }

  // Ends the stream: Pop hands out what is already queued, then nothing.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // The next delivery, waiting for one; nullopt once the queue is closed and drained.
  std::optional<Delivery> Pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    Delivery next = std::move(items_.front());
    items_.pop_front();
    return next;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Delivery> items_;
  bool closed_ = false;
};

}  // namespace service::mq
