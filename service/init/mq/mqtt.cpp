#include "service/init/mq/mqtt.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "service/init/mq/topic.h"
#include "service/logger/logger.h"

namespace service::mq {

namespace {

// Paho reports failures by throwing; the connector hands them back as values.
template <class Action>
errors::Result<void> Await(Action action) {
  try {
    action()->wait();
    return {};
  } catch (const ::mqtt::exception& e) {
    return errors::Fail(e.what());
  } catch (const std::exception& e) {
    return errors::Fail(e.what());
  }
}

// Handlers of different messages may run at the same time, as the broker does not order them.
constexpr size_t kHandlerThreads = 4;

}  // namespace

struct mqtt::Routes {
  struct Route {
    std::string filter;
    int splitN;
    std::shared_ptr<Handler> handler;
  };
  std::mutex mu;  // guards list
  std::vector<Route> list;
  boost::asio::thread_pool pool{kHandlerThreads};

  void Dispatch(const ::mqtt::const_message_ptr& message) {
    std::vector<Route> matching;
    {
      std::lock_guard lock(mu);
      for (const Route& route : list) {
        if (TopicMatches(route.filter, message->get_topic())) matching.push_back(route);
      }
    }
    for (Route& route : matching) {
      boost::asio::post(pool, [message, route = std::move(route)] {
        const std::string& topic = message->get_topic();
        try {
          (*route.handler)(topic, SplitTopic(topic, '/', route.splitN), message->get_payload_str());
        } catch (const std::exception& e) {
          logger::Errorf("MQTT handler error on {}: {}", topic, e.what());
        }
      });
    }
  }
};

mqtt::mqtt(std::shared_ptr<::mqtt::async_client> client)
    : client_(std::move(client)), routes_(std::make_shared<Routes>()) {
  std::weak_ptr<Routes> routes = routes_;
  client_->set_message_callback([routes](::mqtt::const_message_ptr message) {
    if (auto live = routes.lock()) live->Dispatch(message);
  });
}

// The client's callback holds the routes weakly, so it turns into a no-op once they are gone.
mqtt::~mqtt() { Stop(); }

void mqtt::Stop() { routes_->pool.join(); }

errors::Result<void> mqtt::Publish(const context::Context&,
                                   const std::vector<std::string>& topicParams,
                                   std::string_view payload) {
  const std::string topic = JoinTopic(topicParams, '/');
  // The broker drops a client that sends an invalid topic, and a lost connection ends the service.
  if (auto valid = CheckTopicName(topic); !valid) return valid;
  return Await([&] { return client_->publish(topic, payload.data(), payload.size(), 0, false); });
}

errors::Result<void> mqtt::Consume(const context::Context&,
                                   const std::vector<std::string>& topicParams, int splitN,
                                   Handler handler) {
  const std::string filter = JoinTopic(topicParams, '/');
  if (auto valid = CheckTopicFilter(filter); !valid) return valid;
  auto shared = std::make_shared<Handler>(std::move(handler));
  // The route is in place before the broker confirms, so no message after the confirmation is
  // missed; a refused subscription takes it out again.
  {
    std::lock_guard lock(routes_->mu);
    std::erase_if(routes_->list, [&](const Routes::Route& r) { return r.filter == filter; });
    routes_->list.push_back({filter, splitN, shared});
  }
  auto result = Await([&] { return client_->subscribe(filter, 0); });
  if (!result) {
    std::lock_guard lock(routes_->mu);
    std::erase_if(routes_->list, [&](const Routes::Route& r) { return r.handler == shared; });
  }
  return result;
}

errors::Result<void> mqtt::UnSubscription(const context::Context&,
                                          const std::vector<std::string>& topicParams) {
  const std::string filter = JoinTopic(topicParams, '/');
  if (auto valid = CheckTopicFilter(filter); !valid) return valid;
  {
    std::lock_guard lock(routes_->mu);
    std::erase_if(routes_->list, [&](const Routes::Route& r) { return r.filter == filter; });
  }
  return Await([&] { return client_->unsubscribe(filter); });
}

std::shared_ptr<mqtt> NewMQTT(std::shared_ptr<::mqtt::async_client> client) {
  return std::make_shared<mqtt>(std::move(client));
}

}  // namespace service::mq
