// The operators' HTTP listener: /metrics (the service's metrics in the text exposition format),
// /healthz (alive: the process answers) and /readyz (ready: every readiness check passes; 503
// otherwise). Each health answer is a short JSON object naming what was checked:
//   {"checks":{"gateway":"ok","redis":"ok"},"status":"ok"}
//
// The server owns its listener thread and a small pool of request threads; Stop (or destruction)
// stops accepting, waits for the requests being answered and joins every thread, so the checks'
// captures need to outlive only the server. Stop is safe to call more than once, from the thread
// that owns the server.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/errors/errors.h"

namespace service::metrics {

// One readiness check: its name in the answer, and a function that returns nothing when ready
// or the error saying why not. It runs on a request thread and must return within a second or so.
struct Check {
  std::string name;
  std::function<errors::Result<void>()> run;
};

struct ServerOptions {
  std::string addr;  // "host:port"; "host:0" takes a free port; ":port" listens on every interface
  std::vector<Check> ready;
};

class Server {
 public:
  // A server listening on `options.addr`. Errors: "metrics: address \"…\" is not host:port",
  // "metrics: cannot listen on …".
  static errors::Result<std::unique_ptr<Server>> Listen(ServerOptions options);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on (the one taken when the address asked for port 0).
  int Port() const;
  // "host:port" as listened on.
  std::string Address() const;

  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace service::metrics
