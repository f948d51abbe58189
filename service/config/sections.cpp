#include "service/config/sections.h"

#include <cctype>
#include <string_view>

#include <fmt/format.h>

namespace service::config {
namespace {

// `text` with every byte other than letters, digits and "-._~" written as "%XX", so that no
// character of a setting can end the URL part it stands in.
std::string Escape(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string MQTT::DNS() const { return fmt::format("tcp://{}:{}", Host, Port); }

std::string RabbitMQ::DNS() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", Escape(Username), Escape(Password), Host, Port,
                     Escape(VHost));
}

std::string MySQL::DSN() const {
  return fmt::format("{}:{}@tcp({}:{})/{}?{}", User, Password, Host, Port, DBName, Parameters);
}

std::string Postgres::DSN() const {
  return fmt::format("host={} port={} user={} dbname={} password={} sslmode={}", Host, Port, User,
                     DBName, Password, SSLMode);
}

}  // namespace service::config
