#include "service/init/mq/rabbit.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "service/init/mq/topic.h"
#include "service/logger/logger.h"

namespace service::mq {

namespace {

amqp_bytes_t Bytes(std::string_view text) { return {text.size(), const_cast<char*>(text.data())}; }

// The name stored under `key` in the call context, or the error "context <key> not found".
errors::Result<std::string> ContextName(const context::Context& ctx, const std::string& key) {
  if (auto name = context::TextValue(ctx, key)) return *name;
  return errors::Fail(errors::New(fmt::format("context {} not found", key)));
}

// Declares the queue and the topic exchange, binds them with `key` and starts consuming with
// `key` as the consumer tag; the first failing step's error.
errors::Result<void> StartConsumer(AmqpConnection& conn, amqp_channel_t channel,
                                   const std::string& queue, const std::string& exchange,
                                   const std::string& key) {
  amqp_connection_state_t state = conn.State();
  const std::function<void()> steps[] = {
      // durable, deleted with its last consumer, not exclusive
      [&] { amqp_queue_declare(state, channel, Bytes(queue), 0, 1, 0, 1, amqp_empty_table); },
      // durable, not auto-deleted, not internal
      [&] {
        amqp_exchange_declare(state, channel, Bytes(exchange), Bytes("topic"), 0, 1, 0, 0,
                              amqp_empty_table);
      },
      [&] {
        amqp_queue_bind(state, channel, Bytes(queue), Bytes(exchange), Bytes(key),
                        amqp_empty_table);
      },
      // one message in flight, for this channel only
      [&] { amqp_basic_qos(state, channel, 0, 1, 0); },
      // acknowledged automatically, not exclusive
      [&] {
        amqp_basic_consume(state, channel, Bytes(queue), Bytes(key), 0, 1, 0, amqp_empty_table);
      },
  };
  for (const auto& step : steps) {
    step();
    if (auto done = conn.Check(amqp_get_rpc_reply(state), channel); !done) return done;
  }
  return {};
}

void Drain(const std::shared_ptr<DeliveryQueue>& deliveries, const Handler& handler, int splitN) {
  while (std::optional<Delivery> delivery = deliveries->Pop()) {
    try {
      handler(delivery->routing_key, SplitTopic(delivery->routing_key, '.', splitN),
              delivery->body);
    } catch (const std::exception& e) {
      logger::Errorf("AMQP handler error on {}: {}", delivery->routing_key, e.what());
    }
  }
}

}  // namespace

rabbit::rabbit(std::shared_ptr<AmqpConnection> conn) : conn(std::move(conn)) {}

rabbit::~rabbit() { (void)Close(); }

errors::Result<void> rabbit::Close() {
  auto closed = conn->Close();
  Join({}, true);
  return closed;
}

errors::Result<void> rabbit::Publish(const context::Context& ctx,
                                     const std::vector<std::string>& topicParams,
                                     std::string_view payload) {
  auto exchange = ContextName(ctx, "exchange");
  if (!exchange) return errors::Fail(exchange.error());
  const std::string key = JoinTopic(topicParams, '.');
  return conn->Run([&](AmqpConnection& c) -> errors::Result<void> {
    auto channel = c.OpenChannel();
    if (!channel) return errors::Fail(channel.error());
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = Bytes("text/plain");
    props.delivery_mode = 1;  // transient
    int status = amqp_basic_publish(c.State(), *channel, Bytes(*exchange), Bytes(key), 0, 0, &props,
                                    Bytes(payload));
    if (auto sent = c.CheckStatus(status); !sent) return sent;
    // The broker reports a refused publish (an unknown exchange) by closing the channel, which
    // the close below then returns.
    return c.CloseChannel(*channel);
  });
}

errors::Result<void> rabbit::Consume(const context::Context& ctx,
                                     const std::vector<std::string>& topicParams, int splitN,
                                     Handler handler) {
  auto queue = ContextName(ctx, "queue");
  if (!queue) return errors::Fail(queue.error());
  auto exchange = ContextName(ctx, "exchange");
  if (!exchange) return errors::Fail(exchange.error());
  const std::string key = JoinTopic(topicParams, '.');
  auto deliveries = std::make_shared<DeliveryQueue>();
  // The thread is listed before the consumer exists on the broker, so that an UnSubscription
  // racing with this call always finds the thread it has to wait for.
  Consumer consumer{deliveries, {}};
  try {
    consumer.thread = std::thread(Drain, deliveries, std::move(handler), splitN);
    std::lock_guard lock(mu_);
    consumers_.push_back(std::move(consumer));
  } catch (const std::exception& e) {
    deliveries->Close();
    if (consumer.thread.joinable()) consumer.thread.join();
    return errors::Fail(e.what());
  }
  auto started = conn->Run([&](AmqpConnection& c) -> errors::Result<void> {
    auto channel = c.OpenChannel();
    if (!channel) return errors::Fail(channel.error());
    if (auto consuming = StartConsumer(c, *channel, *queue, *exchange, key); !consuming) {
      (void)c.CloseChannel(*channel);
      return consuming;
    }
    c.Attach(*channel, key, deliveries);
    return {};
  });
  if (!started) {
    deliveries->Close();
    Join({deliveries}, false);
  }
  return started;
}

errors::Result<void> rabbit::UnSubscription(const context::Context&,
                                            const std::vector<std::string>& topicParams) {
  const std::string key = JoinTopic(topicParams, '.');
  std::vector<std::shared_ptr<DeliveryQueue>> ended;
  // Consumer tags belong to the channel that started the consumer, so the cancel goes there;
  // closing that channel then confirms that nothing more is delivered.
  auto cancelled = conn->Run([&](AmqpConnection& c) -> errors::Result<void> {
    for (amqp_channel_t channel : c.ChannelsOf(key)) {
      amqp_basic_cancel_t cancel{};
      cancel.consumer_tag = Bytes(key);
      cancel.nowait = 1;
      if (auto sent = c.CheckStatus(
              amqp_send_method(c.State(), channel, AMQP_BASIC_CANCEL_METHOD, &cancel));
          !sent) {
        return sent;
      }
      ended.push_back(c.Detach(channel));
      if (auto closed = c.CloseChannel(channel); !closed) return closed;
    }
    return {};
  });
  Join(ended, false);
  return cancelled;
}

void rabbit::Join(const std::vector<std::shared_ptr<DeliveryQueue>>& queues, bool all) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    auto done = std::partition(consumers_.begin(), consumers_.end(), [&](const Consumer& c) {
      return !all && std::find(queues.begin(), queues.end(), c.queue) == queues.end();
    });
    for (auto it = done; it != consumers_.end(); ++it) threads.push_back(std::move(it->thread));
    consumers_.erase(done, consumers_.end());
  }
  for (std::thread& thread : threads) {
    // A handler that ends its own subscription cannot wait for itself; its thread ends after
    // the handler returns.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

std::shared_ptr<rabbit> NewRabbit(std::shared_ptr<AmqpConnection> conn) {
  return std::make_shared<rabbit>(std::move(conn));
}

}  // namespace service::mq
