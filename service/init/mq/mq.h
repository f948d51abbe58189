// The message-queue connector: publish, consume and unsubscribe by topic over an MQTT broker or
// an AMQP 0-9-1 broker (RabbitMQ), chosen by the configuration.
//
// A topic is named by a list of parts (see topic.h): joined with "/" into the MQTT topic or
// filter, with "." into the AMQP routing key, binding key and consumer tag. Over AMQP the
// exchange and queue names come from the call context values "exchange" and "queue".
//
// Implementations are safe for concurrent use from any thread. Handlers run on the connector's
// own threads: over MQTT several messages may be handled at once and in any order; over AMQP each
// consumer has one thread that handles its messages one at a time, in delivery order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/sections.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace service::mq {

// The consumer callback: the full topic, its parts (split with the consumer's limit), the payload.
using Handler = std::function<void(const std::string& topic, const std::vector<std::string>& parts,
                                   const std::string& payload)>;

class MQ {
 public:
  virtual ~MQ() = default;

  // Sends `payload` to the topic; the broker's or client's error otherwise (AMQP: "context
  // exchange not found" when the context names no exchange).
  virtual errors::Result<void> Publish(const context::Context& ctx,
                                       const std::vector<std::string>& topicParams,
                                       std::string_view payload) = 0;

  // Subscribes `handler` to the topic; messages then reach it until the subscription ends. Errors:
  // the broker's or client's, and over AMQP "context queue not found" / "context exchange not
  // found".
  virtual errors::Result<void> Consume(const context::Context& ctx,
                                       const std::vector<std::string>& topicParams, int splitN,
                                       Handler handler) = 0;

  // Ends the subscription to the topic. Over AMQP, once it returns (and unless called from that
  // subscription's own handler) its handler is not called again; over MQTT messages already
  // received may still be handled.
  virtual errors::Result<void> UnSubscription(const context::Context& ctx,
                                              const std::vector<std::string>& topicParams) = 0;
};

// NewMQ's product and the clean-up action that closes the broker connection (call it once).
struct Connector {
  std::shared_ptr<MQ> product;
  std::function<void()> cleanup;
};

// Connects to the broker named by the sections: AMQP when MQType is "rabbit" in any letter case,
// MQTT otherwise. Errors: "创建AMQP客户端错误: …", "创建MQTT客户端错误: …".
errors::Result<Connector> NewMQ(const config::MQ& mq, const config::MQTT& mqtt,
                                const config::RabbitMQ& rabbitmq);

}  // namespace service::mq
