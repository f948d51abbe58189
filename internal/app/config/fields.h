// The field tables of the configuration: for every record, its keys in declaration order with the
// member each one fills. One table per record drives decoding, printing and masking, so a new key
// is one line here.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "internal/app/config/codec.h"
#include "internal/app/config/config.h"
#include "internal/app/config/keys.h"

namespace app::config::fields {

// Ties a key name to a member of one record. Fields for members of different types are different
// types themselves, so a table holds them in a std::tuple rather than an array.
template <class Record, class T>
struct Field {
  // A view, not a copy: the text must outlive the table, as the string literals below do.
  std::string_view name;
  // A pointer to member names a slot, not an object, so one constexpr table serves every instance
  // of the record.
  T Record::*member;
  bool secret = false;  // printed masked
};

// Both template arguments are deduced from the member pointer, so an entry follows its member when
// that member's type changes.
template <class Record, class T>
constexpr Field<Record, T> Key(std::string_view name, T Record::*member) {
  return {name, member, false};
}
// The flag reaches EncodeValue, which masks a std::string; decoding ignores it, and so does
// printing for other member types.
template <class Record, class T>
constexpr Field<Record, T> SecretKey(std::string_view name, T Record::*member) {
  return {name, member, true};
}

// Table<Record>::fields lists the record's keys.
template <class Record>
struct Table;

// True just for types with a Table specialisation, since the primary template is declared but
// never defined. A new nested record needs its Table here, before the concept is first tested for
// that type; without one, DecodeValue and EncodeValue hand the record to the codec.
template <class T>
concept Record = requires {
  Table<T>::fields;
};

namespace s = service::config;

// Inside a section at path Log, Level is looked up as level and reported as Log.Level. The literal
// also becomes the printed key, so changing it alters input, messages and output together.
template <>
struct Table<s::Log> {
  static constexpr auto fields = std::tuple{Key("Level", &s::Log::Level),
                                            Key("Format", &s::Log::Format),
                                            Key("Output", &s::Log::Output),
                                            Key("OutputFile", &s::Log::OutputFile),
                                            Key("EnableHook", &s::Log::EnableHook),
                                            Key("HookLevels", &s::Log::HookLevels),
                                            Key("Hook", &s::Log::Hook),
                                            Key("HookMaxThread", &s::Log::HookMaxThread),
                                            Key("HookMaxBuffer", &s::Log::HookMaxBuffer)};
};
template <>
struct Table<s::Mongo> {
  static constexpr auto fields = std::tuple{
      Key("Addr", &s::Mongo::Addr), Key("DBName", &s::Mongo::DBName),
      Key("PoolSize", &s::Mongo::PoolSize), Key("HeartbeatInterval", &s::Mongo::HeartbeatInterval),
      Key("MaxConnIdleTime", &s::Mongo::MaxConnIdleTime)};
};
template <>
struct Table<s::Influx> {
  static constexpr auto fields =
      std::tuple{Key("Protocol", &s::Influx::Protocol), Key("Addr", &s::Influx::Addr),
                 Key("Username", &s::Influx::Username), SecretKey("Password", &s::Influx::Password),
                 Key("Timeout", &s::Influx::Timeout)};
};
template <>
struct Table<s::Redis> {
  static constexpr auto fields =
      std::tuple{Key("Type", &s::Redis::Type), Key("Addrs", &s::Redis::Addrs),
                 SecretKey("Password", &s::Redis::Password), Key("PoolSize", &s::Redis::PoolSize)};
};
template <>
struct Table<s::HTTP> {
  static constexpr auto fields = std::tuple{Key("Host", &s::HTTP::Host),
                                            Key("Port", &s::HTTP::Port),
                                            Key("CertFile", &s::HTTP::CertFile),
                                            Key("KeyFile", &s::HTTP::KeyFile),
                                            Key("ShutdownTimeout", &s::HTTP::ShutdownTimeout),
                                            Key("MaxContentLength", &s::HTTP::MaxContentLength),
                                            Key("MaxLoggerLength", &s::HTTP::MaxLoggerLength)};
};
// With a single entry, std::tuple still deduces a one-element tuple around the Field, so
// std::apply works as for longer tables.
template <>
struct Table<s::Root> {
  static constexpr auto fields = std::tuple{Key("UserName", &s::Root::UserName)};
};
template <>
struct Table<s::CORS> {
  static constexpr auto fields = std::tuple{Key("Enable", &s::CORS::Enable),
                                            Key("AllowOrigins", &s::CORS::AllowOrigins),
                                            Key("AllowMethods", &s::CORS::AllowMethods),
                                            Key("AllowHeaders", &s::CORS::AllowHeaders),
                                            Key("AllowCredentials", &s::CORS::AllowCredentials),
                                            Key("MaxAge", &s::CORS::MaxAge)};
};
// The lookup follows the literal in all but case: ExcludedExtentions is sought as
// excludedextentions. Another spelling in the tree is passed over without a problem, because
// Decode walks the table and not the tree.
template <>
struct Table<s::GZIP> {
  static constexpr auto fields = std::tuple{Key("Enable", &s::GZIP::Enable),
                                            Key("ExcludedExtentions", &s::GZIP::ExcludedExtentions),
                                            Key("ExcludedPaths", &s::GZIP::ExcludedPaths)};
};
template <>
struct Table<s::RateLimiter> {
  static constexpr auto fields =
      std::tuple{Key("Enable", &s::RateLimiter::Enable), Key("Count", &s::RateLimiter::Count),
                 Key("RedisDB", &s::RateLimiter::RedisDB)};
};
template <>
struct Table<s::MQ> {
  static constexpr auto fields =
      std::tuple{Key("MQType", &s::MQ::MQType), Key("TopicPrefix", &s::MQ::TopicPrefix)};
};
// Names must be unique only within one table: Host here and Host for RabbitMQ are looked up in
// different map nodes.
template <>
struct Table<s::MQTT> {
  static constexpr auto fields =
      std::tuple{Key("Host", &s::MQTT::Host), Key("Port", &s::MQTT::Port),
                 Key("Username", &s::MQTT::Username), SecretKey("Password", &s::MQTT::Password)};
};
template <>
struct Table<s::RabbitMQ> {
  static constexpr auto fields = std::tuple{
      Key("Host", &s::RabbitMQ::Host),         Key("Port", &s::RabbitMQ::Port),
      Key("Username", &s::RabbitMQ::Username), SecretKey("Password", &s::RabbitMQ::Password),
      Key("VHost", &s::RabbitMQ::VHost),       Key("Exchange", &s::RabbitMQ::Exchange),
      Key("Queue", &s::RabbitMQ::Queue)};
};
// Masking is set entry by entry. A credential added with Key would go to codec::Encode like any
// ordinary text, so it has to use SecretKey.
template <>
struct Table<s::JWTAuth> {
  static constexpr auto fields = std::tuple{Key("Enable", &s::JWTAuth::Enable),
                                            Key("SigningMethod", &s::JWTAuth::SigningMethod),
                                            SecretKey("SigningKey", &s::JWTAuth::SigningKey),
                                            Key("Expired", &s::JWTAuth::Expired),
                                            Key("Store", &s::JWTAuth::Store),
                                            Key("FilePath", &s::JWTAuth::FilePath),
                                            Key("RedisDB", &s::JWTAuth::RedisDB),
                                            Key("RedisPrefix", &s::JWTAuth::RedisPrefix)};
};
template <>
struct Table<s::API> {
  static constexpr auto fields = std::tuple{
      Key("Schema", &s::API::Schema), Key("Host", &s::API::Host), Key("Timeout", &s::API::Timeout),
      Key("ServiceHosts", &s::API::ServiceHosts), Key("MaxBodySize", &s::API::MaxBodySize)};
};
template <>
struct Table<s::Zeebe> {
  static constexpr auto fields =
      std::tuple{Key("GatewayAddress", &s::Zeebe::GatewayAddress),
                 Key("UsePlaintextConnection", &s::Zeebe::UsePlaintextConnection),
                 Key("ShutdownTimeout", &s::Zeebe::ShutdownTimeout),
                 Key("WorkerName", &s::Zeebe::WorkerName),
                 Key("HandlerThreads", &s::Zeebe::HandlerThreads),
                 Key("MaxJobsActive", &s::Zeebe::MaxJobsActive),
                 Key("JobTimeout", &s::Zeebe::JobTimeout),
                 Key("PollInterval", &s::Zeebe::PollInterval),
                 Key("RequestTimeout", &s::Zeebe::RequestTimeout),
                 Key("TenantIds", &s::Zeebe::TenantIds),
                 Key("FailRetryBackoff", &s::Zeebe::FailRetryBackoff),
                 Key("StreamEnabled", &s::Zeebe::StreamEnabled),
                 Key("StreamTimeout", &s::Zeebe::StreamTimeout),
                 Key("CaCertificatePath", &s::Zeebe::CaCertificatePath),
                 Key("ClientId", &s::Zeebe::ClientId),
                 SecretKey("ClientSecret", &s::Zeebe::ClientSecret),
                 Key("AuthorizationServerUrl", &s::Zeebe::AuthorizationServerUrl),
                 Key("TokenAudience", &s::Zeebe::TokenAudience),
                 Key("TokenScope", &s::Zeebe::TokenScope)};
};
template <>
struct Table<s::JS> {
  static constexpr auto fields = std::tuple{Key("Timeout", &s::JS::Timeout),
                                            Key("MemoryLimit", &s::JS::MemoryLimit),
                                            Key("ModulesDir", &s::JS::ModulesDir),
                                            Key("KeptContexts", &s::JS::KeptContexts),
                                            Key("SlowPerProject", &s::JS::SlowPerProject),
                                            Key("EvaluatorsMemory", &s::JS::EvaluatorsMemory)};
};
template <>
struct Table<s::Metrics> {
  static constexpr auto fields = std::tuple{Key("Addr", &s::Metrics::Addr)};
};
// The outermost table. A member whose type has its own Table becomes a nested map, so Decode and
// Encode recurse along the shape of Config.
template <>
struct Table<Config> {
  static constexpr auto fields = std::tuple{Key("RunMode", &Config::RunMode),
                                            Key("PrintConfig", &Config::PrintConfig),
                                            Key("Swagger", &Config::Swagger),
                                            Key("FileServer", &Config::FileServer),
                                            Key("SVG", &Config::SVG),
                                            Key("Log", &Config::Log),
                                            Key("Mongo", &Config::Mongo),
                                            Key("Influx", &Config::Influx),
                                            Key("Redis", &Config::Redis),
                                            Key("HTTP", &Config::HTTP),
                                            Key("Root", &Config::Root),
                                            Key("CORS", &Config::CORS),
                                            Key("GZIP", &Config::GZIP),
                                            Key("RateLimiter", &Config::RateLimiter),
                                            Key("MQ", &Config::MQ),
                                            Key("MQTT", &Config::MQTT),
                                            Key("RabbitMQ", &Config::RabbitMQ),
                                            Key("JWTAuth", &Config::JWTAuth),
                                            Key("API", &Config::API),
                                            Key("Zeebe", &Config::Zeebe),
                                            Key("JS", &Config::JS),
                                            Key("Metrics", &Config::Metrics)};
};

// Declared ahead because the recursion runs both ways: Decode calls DecodeValue for each key
// found, and DecodeValue calls Decode for a nested record.
template <Record R>
void Decode(const codec::Tree& node, R& out, const std::string& path, codec::Problems& problems);

template <Record R>
codec::Printed Encode(const R& record);

// Scalars go to the codec; records recurse through their tables.
template <class T>
void DecodeValue(const codec::Tree& node, T& out, const std::string& path,
                 codec::Problems& problems) {
  // Chosen at compile time with the other branch discarded, so codec::Decode needs no overload for
  // records.
  if constexpr (Record<T>) {
    Decode(node, out, path, problems);
  } else {
    codec::Decode(node, out, path, problems);
  }
}

// The flag belongs to this value's table entry. It is not passed into a nested record, whose keys
// carry their own flags.
template <class T>
codec::Printed EncodeValue(const T& value, bool secret) {
  if constexpr (Record<T>) {
    return Encode(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return secret ? codec::Mask(value) : codec::Encode(value);
  } else {
    return codec::Encode(value);
  }
}

// Fills the record in table order. A member whose key is absent keeps its value, so defaults must
// be set before the call. Errors are appended to problems and decoding goes on, so one pass can
// report several.
template <Record R>
void Decode(const codec::Tree& node, R& out, const std::string& path, codec::Problems& problems) {
  // A section with no value, such as "Log:" in YAML, arrives as null; the record stays as it was
  // and no problem is added.
  if (node.is_null()) return;
  // A text in place of a section, such as "Log: debug", is reported under its path and leaves all
  // members of that record unchanged.
  if (!node.is_object()) {
    problems.push_back(fmt::format("'{}' expected a map, got '{}'", path, codec::KindName(node)));
    return;
  }
  // The entries differ in type, so a loop can't walk them; std::apply unpacks the tuple and the
  // comma fold handles them from left to right.
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              // Tree keys are lower case (source.h).
              auto it = node.find(Lower(field.name));
              // Leaves the inner lambda only, so this key is skipped and the fold goes on with the
              // next.
              if (it == node.end()) return;
              // Messages keep the table's spelling: PoolSize under path Mongo gives
              // Mongo.PoolSize, while a key of the root gets no leading dot.
              std::string child =
                  path.empty() ? std::string(field.name) : fmt::format("{}.{}", path, field.name);
              // Parsed as out.*(field.member), a reference to the record's own member, which is
              // filled in place.
              DecodeValue(*it, out.*field.member, child, problems);
            }(),
            ...);
      },
      Table<R>::fields);
}

// Prints one key per table entry in the table's spelling. Nothing is left out: members that still
// hold their defaults appear too.
template <Record R>
codec::Printed Encode(const R& record) {
  codec::Printed object = codec::Printed::object();
  std::apply(
      [&](const auto&... field) {
        ((object[std::string(field.name)] = EncodeValue(record.*field.member, field.secret)), ...);
      },
      Table<R>::fields);
  return object;
}

}  // namespace app::config::fields
