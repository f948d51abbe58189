// The configuration sections of the service library: one plain record per section, fields in
// declaration order (the printed configuration keeps that order). Absent keys leave fields empty
// or zero; defaults belong to the consumers. Lists and optional values are absent (nullopt) until
// the file gives them, and print as null.
//
// Records are filled once at start-up and only read afterwards; safe to read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace service::config {

using TextList = std::optional<std::vector<std::string>>;

// Where the log hook sends lines (read into the record, not used by this service).
struct LogHook {
  std::string value;
  bool IsGorm() const { return value == "gorm"; }
  bool IsMongo() const { return value == "mongo"; }
};

struct Log {
  int64_t Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  bool EnableHook = false;
  TextList HookLevels;
  LogHook Hook;
  int64_t HookMaxThread = 0;
  int64_t HookMaxBuffer = 0;
};

struct Mongo {
  std::string Addr;
  std::string DBName;
  uint64_t PoolSize = 0;
  uint16_t HeartbeatInterval = 0;  // seconds
  uint16_t MaxConnIdleTime = 0;    // seconds
};

struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string Username;
  std::string Password;
  std::optional<int64_t> Timeout;
};

struct Redis {
  std::string Type;  // "cluster" in any letter case selects a cluster
  TextList Addrs;
  std::string Password;
  int64_t PoolSize = 0;
};

struct HTTP {
  std::string Host;
  int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  int64_t ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int64_t MaxLoggerLength = 0;
};

struct Root {
  std::string UserName;
};

struct CORS {
  bool Enable = false;
  TextList AllowOrigins;
  TextList AllowMethods;
  TextList AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;
};

struct GZIP {
  bool Enable = false;
  TextList ExcludedExtentions;
  TextList ExcludedPaths;
};

struct RateLimiter {
  bool Enable = false;
  int64_t Count = 0;
  int64_t RedisDB = 0;
};

struct MQ {
  std::string MQType;  // "rabbit" in any letter case selects AMQP, anything else MQTT
  std::string TopicPrefix;
};

struct MQTT {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  // The broker URL, "tcp://host:port".
  std::string DNS() const;
};

struct RabbitMQ {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  // The broker URL, "amqp://user:password@host:port/vhost", with user, password and vhost
  // percent-encoded (the default vhost "/" is written "%2F").
  std::string DNS() const;
};

struct JWTAuth {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;
  int64_t Expired = 0;
  std::string Store;
  std::string FilePath;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
};

// The platform API client's section.
struct API {
  std::string Schema;
  std::string Host;
  int64_t Timeout = 0;  // seconds; 0 means 60, negative means no limit (a job's deadline still is)
  // Host name of each backend service's default address (port 9000), by service name; a service
  // missing here is reached under its own name (core → core:9000).
  std::map<std::string, std::string> ServiceHosts;
  // Largest answer body read, in MB; 0 or less means 64. A larger answer fails unread.
  int64_t MaxBodySize = 0;
};

struct Zeebe {
  std::string GatewayAddress;
  bool UsePlaintextConnection = false;
  // Seconds a stopping worker waits for the jobs it has activated; 0 means 10.
  int64_t ShutdownTimeout = 0;
  // The job worker; 0 (or empty) means the default named beside each.
  std::string WorkerName;        // "default"
  int64_t HandlerThreads = 0;    // 4: jobs handled at once, and the most evaluator processes
  int64_t MaxJobsActive = 0;     // 32: jobs activated and not yet finished
  int64_t JobTimeout = 0;        // ms, 300000: how long the gateway reserves an activated job
  int64_t PollInterval = 0;      // ms, 100: pause after an activation request that found nothing
  int64_t RequestTimeout = 0;    // ms, 10000: how long the gateway holds an activation request
  TextList TenantIds;            // tenants whose jobs are activated; none or empty: the default one
  int64_t FailRetryBackoff = 0;  // ms the engine waits before offering a failed job again
  bool StreamEnabled = false;    // jobs also pushed over a stream as they become activatable
  int64_t StreamTimeout = 0;     // ms, 8 h: how long a stream stays open before it is reopened
  // A secured gateway: the CA that signed its certificate (empty: the system trust store), and
  // OAuth 2.0 client credentials (no ClientId: no token is sent).
  std::string CaCertificatePath;
  std::string ClientId;
  std::string ClientSecret;
  std::string AuthorizationServerUrl;
  std::string TokenAudience;
  std::string TokenScope;
};

// Limits of the settings-script sandbox.
struct JS {
  int64_t Timeout = 0;           // milliseconds per evaluation; 0 means 5000
  int64_t MemoryLimit = 0;       // MB of script heap; 0 means 128
  std::string ModulesDir;        // the only directory `require` may read; empty: no modules
  int64_t KeptContexts = 0;      // projects with a kept context in each evaluator; 0 means 64
  int64_t SlowPerProject = 0;    // evaluations of one project running slow at once; 0 means 1
  int64_t EvaluatorsMemory = 0;  // MB all evaluators may hold before no extra starts; 0 means 512
};

// The operators' HTTP listener (/metrics, /healthz, /readyz).
struct Metrics {
  std::string Addr;  // "host:port"; empty: no listener
};

// Relational-store sections of the library (not part of this service's configuration).
struct MySQL {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;
  std::string DSN() const;
};

struct Postgres {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;
  std::string DSN() const;
};

struct Sqlite3 {
  std::string Path;
  std::string DSN() const { return Path; }
};

}  // namespace service::config
