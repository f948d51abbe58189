/*
 * Connects to the broker the configuration selects and pairs the connector with its clean-up
 * action. A failed connection becomes an error value whose prefix names the kind of client. Both
 * clean-up actions hold a shared pointer to their product, which therefore lives at least as long
 * as the action.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include <mqtt/async_client.h>

#include "service/init/mq/amqp_connection.h"
#include "service/init/mq/mq.h"
#include "service/init/mq/mqtt.h"
#include "service/init/mq/rabbit.h"
#include "service/logger/logger.h"

namespace service::mq {

namespace {

errors::Result<Connector> NewAMQP(const config::RabbitMQ& section) {
  auto conn = AmqpConnection::Dial(section.DNS());
  if (!conn) {
    return errors::Fail(
        errors::New(fmt::format("创建AMQP客户端错误: {}", conn.error().Detailed())));
  }
  std::shared_ptr<rabbit> product = NewRabbit(std::move(*conn));
  auto cleanup = [product] {
    if (auto closed = product->Close(); !closed) {
      logger::Errorf("rabbitmq close error: {}", closed.error().Message());
    }
  };
  return Connector{product, cleanup};
}

::mqtt::connect_options MQTTOptions(const config::MQTT& section) {
  ::mqtt::connect_options options;
  options.set_mqtt_version(MQTTVERSION_3_1_1);  // no fall-back to 3.1
  options.set_clean_session(true);
  options.set_automatic_reconnect(std::chrono::seconds(1), std::chrono::minutes(10));
  options.set_keep_alive_interval(std::chrono::seconds(60));
  options.set_connect_timeout(std::chrono::seconds(20));
  // Empty credentials are left unset, so the client connects without them.
  if (!section.Username.empty()) options.set_user_name(section.Username);
  if (!section.Password.empty()) options.set_password(section.Password);
  return options;
}

errors::Result<Connector> NewMQTTConnector(const config::MQTT& section) {
  auto fail = [](const std::string& cause) {
    return errors::Fail(errors::New(fmt::format("创建MQTT客户端错误: {}", cause)));
  };
  std::shared_ptr<::mqtt::async_client> client;
  try {
    // No client identifier: with a clean session the broker assigns one.
    client = std::make_shared<::mqtt::async_client>(section.DNS(), "",
                                                    ::mqtt::create_options(MQTTVERSION_3_1_1));
    // Set before connecting, so that a loss right after the connect is not missed.
    client->set_connection_lost_handler([](const std::string& cause) {
      // The client would reconnect by itself, but a lost broker ends the service.
      logger::Fatalf("MQTT Lost错误: {}", cause.empty() ? "connection lost" : cause);
    });
    client->connect(MQTTOptions(section))->wait();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The message callback is installed only now, after the connect; a clean session starts without
  // subscriptions, so no message is due before it.
  std::shared_ptr<mqtt> product = NewMQTT(client);
  // The disconnect comes first, so that no new messages reach the handler pool while Stop waits
  // for it; Stop runs even when the disconnect throws.
  auto cleanup = [client, product] {
    try {
      client->disconnect(std::chrono::milliseconds(250))->wait();
    } catch (const std::exception&) {
      // Nothing is left to release when the broker is already gone.
    }
    product->Stop();
  };
  return Connector{product, cleanup};
}

}  // namespace

errors::Result<Connector> NewMQ(const config::MQ& mq, const config::MQTT& mqtt,
                                const config::RabbitMQ& rabbitmq) {
  std::string type = mq.MQType;
  // std::toupper is undefined for negative values other than EOF, hence the unsigned char
  // parameter.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  if (type == "RABBIT") return NewAMQP(rabbitmq);
  return NewMQTTConnector(mqtt);
}

}  // namespace service::mq
