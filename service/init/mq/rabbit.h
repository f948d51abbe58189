// The AMQP 0-9-1 implementation of MQ over one broker connection.
//
// Every operation opens its own channel: Publish and UnSubscription close theirs before they
// return, a Consume keeps its channel for as long as the consumer lasts (closed at once when the
// consumer cannot be set up). Each consumer has one delivery thread that calls its handler for
// one message at a time, in delivery order. UnSubscription cancels the named consumers on their
// own channels and waits for their threads to finish the messages already received.
//
// Safe for concurrent use: the connection is driven by its own I/O thread (amqp_connection.h);
// the consumer list is guarded by the object's mutex.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/init/mq/amqp_connection.h"
#include "service/init/mq/mq.h"

namespace service::mq {

class rabbit final : public MQ {
 public:
  explicit rabbit(std::shared_ptr<AmqpConnection> conn);
  // Waits for the delivery threads, which end when the connection is closed.
  ~rabbit() override;

  errors::Result<void> Publish(const context::Context& ctx,
                               const std::vector<std::string>& topicParams,
                               std::string_view payload) override;
  errors::Result<void> Consume(const context::Context& ctx,
                               const std::vector<std::string>& topicParams, int splitN,
                               Handler handler) override;
  errors::Result<void> UnSubscription(const context::Context& ctx,
                                      const std::vector<std::string>& topicParams) override;

  // Closes the connection, then waits for the delivery threads; the error of the close.
  errors::Result<void> Close();

 private:
  struct Consumer {
    std::shared_ptr<DeliveryQueue> queue;
    std::thread thread;
  };
  // Waits for the consumers reading from `queues` (all of them when empty) to finish.
  void Join(const std::vector<std::shared_ptr<DeliveryQueue>>& queues, bool all);

  std::shared_ptr<AmqpConnection> conn;
  std::mutex mu_;  // guards consumers_
  std::vector<Consumer> consumers_;
};

// The AMQP connector on an open connection.
std::shared_ptr<rabbit> NewRabbit(std::shared_ptr<AmqpConnection> conn);

}  // namespace service::mq
