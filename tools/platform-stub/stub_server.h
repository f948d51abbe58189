// A stand-in for the platform's backend services, for tests and the local stack.
//
// It answers the requests the service makes on 127.0.0.1: POST core/data/query (and
// core/data/latest) from the fixture, GET core/node/_id/{id}, core/user/{id}, core/model/{id},
// core/department/{id} from the fixture's records, and GET core/systemVariable?query=… with the
// fixture's system variables filtered on filter.uid. Requests whose "Authorization" does not carry
// an accepted token get 401 (no token configured accepts any). Every request is recorded; rules
// make the next (or every) request on a path answer with a given status, body, content type and
// delay, or break off mid-answer. A control API under /_stub/ exposes the same to other processes:
//   GET /_stub/requests, DELETE /_stub/requests       recorded requests, oldest first
//   POST /_stub/rules {method?, path, status, body, contentType, delayMs, times, cutAfter?},
//   DELETE /_stub/rules                               adds a rule, clears them all
//   POST /_stub/tokens {"token": …}; PUT /_stub/fixture <fixture JSON>
//
// Fixture: {"query": answer, "latest": answer, "node": {id: record}, "user": {…}, "model": {…},
//           "department": {…}, "systemVariable": [record, …]}
//
// Thread-safety: all methods may be called from any thread while the server runs; the recorded
// requests, rules, tokens and fixture are guarded by one mutex. The server owns its listening
// thread and stops it in Stop() or the destructor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace tools::platform_stub {

namespace json = service::json;

struct RecordedRequest {
  std::string Method;
  std::string Path;      // as sent, percent-encoding kept, with the leading "/"
  std::string RawQuery;  // as sent, without "?"
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The value of header `name` (letter case ignored), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// A canned answer for requests on one path (with or without the leading "/").
struct Rule {
  std::string Method;  // empty: any method
  std::string Path;
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  int DelayMs = 0;
  int Times = 1;  // how many requests it answers; 0: every one
  // At or above 0: the answer announces the whole body, sends this many bytes of it and closes
  // the connection (a peer that dies mid-answer).
  int CutAfter = -1;
};

struct Options {
  json::Value Fixture = json::Value::object();
  std::vector<std::string> Tokens;  // accepted access tokens; empty accepts any
};

class StubServer {
 public:
  explicit StubServer(Options options = {});
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  // Listens on 127.0.0.1:`port` (0 picks a free port) on a background thread; returns the port.
  service::errors::Result<int> Start(int port = 0);
  // Stops listening and waits for the serving thread; delayed answers are cut short.
  void Stop();
  // "127.0.0.1:<port>" once started.
  std::string Address() const;

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  void AddRule(Rule rule);
  void ClearRules();
  void AddToken(std::string token);
  void SetFixture(json::Value fixture);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tools::platform_stub
