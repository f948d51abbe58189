// One AMQP 0-9-1 connection (rabbitmq-c) and the I/O thread that alone touches it.
//
// rabbitmq-c connections are not thread-safe, so every use of the connection runs on its I/O
// thread: callers hand work to Run(), which queues it, wakes the thread and waits for the result.
// Between pieces of work the thread reads frames, sends the heartbeats (10 s), routes deliveries
// to the queue attached to their channel, answers the broker's channel and connection closes.
//
// Channel numbers are handed out in rotation, so a number comes back into use only after every
// other one has been used: a delivery still buffered for a closed channel can never reach the
// next consumer on the same number.
//
// The methods below Run/Close are for the work passed to Run (I/O thread only).
#pragma once

#include <amqp.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/errors/errors.h"
#include "service/init/mq/delivery_queue.h"

namespace service::mq {

class AmqpConnection {
 public:
  using Work = std::function<errors::Result<void>(AmqpConnection&)>;

  // Connects and logs in to the broker at `url` ("amqp://user:password@host:port/vhost") with a
  // 10 s heartbeat and the locale "en_US". The error never contains the URL (it holds the
  // password).
  static errors::Result<std::shared_ptr<AmqpConnection>> Dial(const std::string& url);

  // Closes the connection if Close() was not called.
  ~AmqpConnection();
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;

  // Runs `work` on the I/O thread and returns its result; an error without running it once the
  // connection is lost or closed.
  errors::Result<void> Run(Work work);

  // Closes the connection (connection.close) and stops the I/O thread; every attached delivery
  // queue is closed. The error of the close, or of an earlier loss; a second call does nothing.
  errors::Result<void> Close();

  // --- I/O thread only ---

  amqp_connection_state_t State() const { return state_; }

  // A newly opened channel.
  errors::Result<amqp_channel_t> OpenChannel();
  // Closes `channel` unless the broker already closed it.
  errors::Result<void> CloseChannel(amqp_channel_t channel);
  // The reply of the last synchronous method on `channel` as an error value. A channel the broker
  // closed is acknowledged and freed; a connection the broker closed is marked lost.
  errors::Result<void> Check(amqp_rpc_reply_t reply, amqp_channel_t channel);
  // A library status code (AMQP_STATUS_*) as an error value.
  errors::Result<void> CheckStatus(int status);

  // Routes the deliveries on `channel` to `queue`, remembered under the consumer tag `tag`.
  void Attach(amqp_channel_t channel, std::string tag, std::shared_ptr<DeliveryQueue> queue);
  // The channels whose consumers carry `tag`.
  std::vector<amqp_channel_t> ChannelsOf(const std::string& tag) const;
  // Stops routing deliveries on `channel` and closes its queue; that queue, or nullptr.
  std::shared_ptr<DeliveryQueue> Detach(amqp_channel_t channel);

 private:
  struct Task {
    Work work;
    std::promise<errors::Result<void>> done;
  };
  struct Attachment {
    std::string tag;
    std::shared_ptr<DeliveryQueue> queue;
  };

  AmqpConnection(amqp_connection_state_t state, int wake_fd);
  void Loop();
  bool RunTasks();
  void ReadFrames();
  void HandleMethod(const amqp_frame_t& frame);
  void Deliver(amqp_channel_t channel, std::string routing_key);
  void FreeChannel(amqp_channel_t channel);
  void Lose(std::string reason);
  void Wake();

  amqp_connection_state_t state_;
  int wake_fd_;
  std::thread io_;

  std::mutex tasks_mu_;  // guards tasks_ and stopping_
  std::deque<Task> tasks_;
  bool stopping_ = false;

  std::mutex close_mu_;              // serialises Close
  std::atomic<bool> closed_{false};  // read by the I/O thread to tell a close from a loss

  // I/O thread only.
  std::optional<errors::Error> lost_;
  std::vector<bool> open_;  // indexed by channel number
  amqp_channel_t next_channel_ = 1;
  std::map<amqp_channel_t, Attachment> attached_;
};

}  // namespace service::mq
