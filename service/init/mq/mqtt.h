// The MQTT implementation of MQ over a connected Paho client.
//
// The client is shared with whoever made it (NewMQ keeps it for its clean-up). Paho has one
// message callback per client, so `mqtt` keeps its own routes (filter → handler); the route table
// is guarded by its own mutex. Handlers run on a small pool of the connector's threads, never on
// Paho's callback thread: a handler may call Publish/Consume, whose confirmations arrive on that
// thread.
//
// Topics are checked by the MQTT 3.1.1 rules before anything is sent (CheckTopicName for
// Publish, CheckTopicFilter for Consume and UnSubscription): an invalid one is the call's error
// and never reaches the broker, which would drop the connection over it.
#pragma once

#include <memory>

#include <mqtt/async_client.h>

#include "service/init/mq/mq.h"

namespace service::mq {

// The MQTT connector on `client`, which must not have another message callback. Stop() ends the
// handler threads; call it after the client is disconnected.
class mqtt final : public MQ {
 public:
  explicit mqtt(std::shared_ptr<::mqtt::async_client> client);
  ~mqtt() override;

  errors::Result<void> Publish(const context::Context& ctx,
                               const std::vector<std::string>& topicParams,
                               std::string_view payload) override;
  errors::Result<void> Consume(const context::Context& ctx,
                               const std::vector<std::string>& topicParams, int splitN,
                               Handler handler) override;
  errors::Result<void> UnSubscription(const context::Context& ctx,
                                      const std::vector<std::string>& topicParams) override;

  // Waits for the handlers in progress and stops the handler threads.
  void Stop();

 private:
  struct Routes;
  std::shared_ptr<::mqtt::async_client> client_;
  std::shared_ptr<Routes> routes_;
};

// The MQTT connector on a connected client.
std::shared_ptr<mqtt> NewMQTT(std::shared_ptr<::mqtt::async_client> client);

}  // namespace service::mq
