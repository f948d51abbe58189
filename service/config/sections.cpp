#include "service/config/sections.h"

#include <fmt/format.h>

namespace service::config {

std::string MQTT::DNS() const { return fmt::format("tcp://{}:{}", Host, Port); }

std::string RabbitMQ::DNS() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", Username, Password, Host, Port, VHost);
}

std::string MySQL::DSN() const {
  return fmt::format("{}:{}@tcp({}:{})/{}?{}", User, Password, Host, Port, DBName, Parameters);
}

std::string Postgres::DSN() const {
  return fmt::format("host={} port={} user={} dbname={} password={} sslmode={}", Host, Port, User,
                     DBName, Password, SSLMode);
}

}  // namespace service::config
