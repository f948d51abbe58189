// The service's configuration record and its one process-wide instance.
//
// `C` is empty (texts empty, numbers 0, flags false, lists and optional values absent) until
// MustLoad fills it once during start-up on the main thread; afterwards it is only read, from any
// thread, without locking.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/sections.h"
#include "service/errors/errors.h"

namespace app::config {

namespace sections = service::config;

// Every section and key of the configuration file, in declaration order (the printed
// configuration keeps it).
struct Config {
  std::string RunMode;
  bool PrintConfig = false;
  bool Swagger = false;
  std::string FileServer;
  std::string SVG;
  sections::Log Log;
  sections::Mongo Mongo;
  sections::Influx Influx;
  sections::Redis Redis;
  sections::HTTP HTTP;
  sections::Root Root;
  sections::CORS CORS;
  sections::GZIP GZIP;
  sections::RateLimiter RateLimiter;
  sections::MQ MQ;
  sections::MQTT MQTT;
  sections::RabbitMQ RabbitMQ;
  sections::JWTAuth JWTAuth;
  sections::API API;
  sections::Zeebe Zeebe;
  sections::JS JS;
  sections::Metrics Metrics;

  // True exactly when RunMode is "debug" (lower case, nothing around it).
  bool IsDebugMode() const { return RunMode == "debug"; }
};

// The process-wide configuration, read-only; filled by MustLoad.
extern const Config& C;

// Reads the configuration file named by `paths` (see MustLoad) with the environment overrides.
// The error's text is the whole fatal line without its time prefix: "Fatal error config file:  …"
// when the file cannot be found, read or parsed, "unable to decode into struct:  …" when a value
// does not fit its field.
service::errors::Result<Config> Load(const std::vector<std::string>& paths);

// Fills C from the file named by `paths` (the last path's base name and extension choose the
// name and format; every path's directory is searched). On failure writes the fatal line to
// standard error, prefixed with the local time, and ends the process with status 1. Only the
// first call in a process does anything.
void MustLoad(const std::vector<std::string>& paths);
template <class... Paths>
requires(sizeof...(Paths) >= 1 && (std::convertible_to<const Paths&, std::string_view> &&
                                   ...)) void MustLoad(const Paths&... paths) {
  MustLoad(std::vector<std::string>{std::string(std::string_view(paths))...});
}

// The indented JSON text of `config` as PrintWithJSON writes it: fields in declaration order,
// one space per level, absent lists and optional values as null, and every Password and
// JWTAuth.SigningKey masked ("******" when set, "" when empty).
service::errors::Result<std::string> MarshalConfig(const Config& config);

// Writes MarshalConfig(C) and a line feed to standard output when C.PrintConfig is set.
void PrintWithJSON();

}  // namespace app::config
