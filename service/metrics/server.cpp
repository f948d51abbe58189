/*
 * Answers metrics scrapes and health probes over HTTP from a listener thread of its own. Listen
 * splits the address, registers the handlers and binds the socket on the caller's thread, so a bad
 * or taken address comes back as an error before any thread starts. The new thread then only
 * accepts connections, and Listen returns once it is running or has ended. Stop tells the library
 * to end that loop and joins the thread; the destructor does the same.
 */
#include "service/metrics/server.h"

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "service/metrics/exposition.h"
#include "service/metrics/metrics.h"
#include "service/util/json/json.h"

namespace service::metrics {
namespace {

constexpr const char* kJSON = "application/json";
// Scrapers and probes are few: two request threads answer them all.
constexpr size_t kRequestThreads = 2;
constexpr time_t kIOTimeoutSeconds = 5;

struct HostPort {
  std::string host;
  int port = 0;
};

// The last colon divides host from port, so "[::1]:9464" gives "::1" and 9464 once the brackets
// are removed. An empty host becomes the IPv4 wildcard.
errors::Result<HostPort> SplitAddress(const std::string& addr) {
  auto bad = [&] {
    return errors::Fail(fmt::format("metrics: address {:?} is not host:port", addr));
  };
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return bad();
  HostPort out;
  out.host = addr.substr(0, colon);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (out.host.empty()) out.host = "0.0.0.0";
  const std::string port = addr.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  // The number must use up the whole text: "80x" stops early and is refused, while "-1" parses and
  // falls to the range check.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 ||
      out.port > 65535)
    return bad();
  return out;
}

void Answer(httplib::Response& res, bool ok, const json::Value& checks) {
  res.status = ok ? 200 : 503;
  res.set_content(json::Marshal({{"status", ok ? "ok" : "unavailable"}, {"checks", checks}}),
                  kJSON);
}

}  // namespace

struct Server::Impl {
  httplib::Server http;
  std::thread listener;
  std::atomic<bool> ended{false};  // the listener returned
  std::string host;
  int port = 0;
};

errors::Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options) {
  auto where = SplitAddress(options.addr);
  if (!where) return errors::Fail(where.error());
  auto impl = std::make_unique<Impl>();
  httplib::Server& http = impl->http;
  http.new_task_queue = [] { return new httplib::ThreadPool(kRequestThreads); };
  http.set_read_timeout(kIOTimeoutSeconds, 0);
  http.set_write_timeout(kIOTimeoutSeconds, 0);
  // An open connection occupies a request thread, so a client that keeps its connection alive has
  // to give it up after ten requests.
  http.set_keep_alive_max_count(10);
  // Without the library's SO_REUSEPORT: a second copy on the same port must fail to start, not
  // share the port and answer half of the scrapes.
  http.set_socket_options([](socket_t sock) {
    // SO_REUSEADDR still lets a restarted process bind while old connections linger in TIME_WAIT.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  http.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Scrape(), kContentType);
  });
  http.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    Answer(res, true, {{"process", "ok"}});
  });
  // The checks are owned by the handler; the server outlives every run of it (Stop joins).
  http.Get("/readyz",
           [checks = std::move(options.ready)](const httplib::Request&, httplib::Response& res) {
             bool ok = true;
             json::Value results = json::Value::object();
             for (const Check& check : checks) {
               errors::Result<void> passed = errors::Fail("no check");
               // An exception counts as a failed check with its text as the reason; an empty `run`
               // ends up here too, as std::bad_function_call.
               try {
                 passed = check.run();
               } catch (const std::exception& e) {
                 passed = errors::Fail(e.what());
               }
               results[check.name] = passed ? "ok" : passed.error().Message();
               // The loop goes on after a failure, so the answer names the state of every check.
               ok = ok && passed.has_value();
             }
             Answer(res, ok, results);
           });

  // The two bind calls report differently, one by port number and one by bool; both are reduced to
  // a port, or a value below 1 on failure.
  const int bound = where->port == 0
                        ? http.bind_to_any_port(where->host)
                        : (http.bind_to_port(where->host, where->port) ? where->port : -1);
  if (bound <= 0) return errors::Fail(fmt::format("metrics: cannot listen on {}", options.addr));
  impl->host = where->host;
  impl->port = bound;
  // `impl` is owned by the Server, whose Stop joins this thread before it is destroyed.
  impl->listener = std::thread([raw = impl.get()] {
    raw->http.listen_after_bind();
    raw->ended = true;
  });
  // Waiting here means a Stop right after Listen finds a running loop to end. `ended` covers a
  // listener that returned before it was seen running.
  while (!impl->http.is_running() && !impl->ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

int Server::Port() const { return impl_->port; }

std::string Server::Address() const {
  // The host is stored without brackets, so an IPv6 one gets them back and the result can be
  // passed to Listen again.
  return impl_->host.find(':') == std::string::npos
             ? fmt::format("{}:{}", impl_->host, impl_->port)
             : fmt::format("[{}]:{}", impl_->host, impl_->port);
}

void Server::Stop() {
  // After the first join the thread is no longer joinable, which makes a repeated call return
  // here.
  if (!impl_->listener.joinable()) return;
  impl_->http.stop();
  impl_->listener.join();
}

}  // namespace service::metrics
