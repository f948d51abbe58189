// The service's metrics: what operators of a fleet of workers scrape from each copy. Every family
// is named quillet_*; label values come only from the fixed sets below, never from job data, so
// the number of series is fixed.
//
// One process-wide set (Get) is updated by the job path through the recording functions at the
// bottom, each a few relaxed atomic additions with no lock. Scrape writes the whole set in the
// text exposition format and may run on any thread at any time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "service/metrics/instruments.h"

namespace service::metrics {

// Why a job failed: its settings could not be read, its template variables not resolved, a
// settings script hit its time or memory limit, the platform's history request failed, the handler
// failed otherwise, or the gateway refused the completion.
enum class FailReason { kSettings, kResolution, kScriptLimit, kPlatform, kHandler, kGateway };
inline constexpr std::array<std::string_view, 6> kFailReasons = {
    "settings", "resolution", "script_limit", "platform", "handler", "gateway"};

enum class JobOutcome { kCompleted, kFailed };
inline constexpr std::array<std::string_view, 2> kJobOutcomes = {"completed", "failed"};

// A settings string answered as a lone literal, or run in an evaluator process.
enum class ScriptPath { kLiteral, kEvaluator };
inline constexpr std::array<std::string_view, 2> kScriptPaths = {"literal", "evaluator"};

// A value, a script that threw (the text stays as it was), a time or memory limit, or no evaluator
// to run it (the engine closed or an evaluator would not start).
enum class ScriptOutcome { kValue, kScriptError, kLimit, kError };
inline constexpr std::array<std::string_view, 4> kScriptOutcomes = {"value", "script_error",
                                                                    "limit", "error"};

// Platform requests by what they do: the history data endpoints, other reads, writes.
enum class PlatformOperation { kQuery, kLookup, kWrite };
inline constexpr std::array<std::string_view, 3> kPlatformOperations = {"query", "lookup", "write"};

// The answer's status class; "error" when no answer came (connection, time limit).
enum class StatusClass { k1xx, k2xx, k3xx, k4xx, k5xx, kError };
inline constexpr std::array<std::string_view, 6> kStatusClasses = {"1xx", "2xx", "3xx",
                                                                   "4xx", "5xx", "error"};

// Where a service token came from: the cache server, or the API client's own table.
enum class TokenSource { kRedis, kTable };
inline constexpr std::array<std::string_view, 2> kTokenSources = {"redis", "table"};

// An activation request that brought jobs, ended empty, or failed.
enum class JobSource { kPolled, kPushed };
inline constexpr std::array<std::string_view, 2> kJobSources = {"polled", "pushed"};

enum class PollOutcome { kJobs, kEmpty, kError };
inline constexpr std::array<std::string_view, 3> kPollOutcomes = {"jobs", "empty", "error"};

// The gRPC status codes by their canonical names, indexed by code; a failed request is counted
// under the code it ended with (UNKNOWN for a code outside the set).
inline constexpr std::array<std::string_view, 17> kStatusCodes = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};
inline constexpr int kUnknownStatusCode = 2;

inline constexpr Buckets<13> kJobBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                            1,     2.5,  5,     10,   30,  60};
inline constexpr Buckets<12> kScriptBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                               0.01,   0.025,   0.05,   0.1,   0.5,    5};
inline constexpr Buckets<13> kPlatformBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                 0.25,  0.5,    1,     2.5,  10,    60};

// One instrument per value of a label set, indexed by the label's enum.
template <class Instrument, class Enum, size_t N>
struct ByLabel {
  std::array<Instrument, N> at;
  Instrument& operator[](Enum value) { return at[static_cast<size_t>(value)]; }
  const Instrument& operator[](Enum value) const { return at[static_cast<size_t>(value)]; }
};

struct Metrics {
  ByLabel<Counter, JobSource, kJobSources.size()> jobs_activated;
  Counter jobs_completed;
  ByLabel<Counter, FailReason, kFailReasons.size()> jobs_failed;
  Gauge jobs_in_flight;
  ByLabel<Histogram<kJobBuckets>, JobOutcome, kJobOutcomes.size()> job_duration;

  ByLabel<ByLabel<Counter, ScriptOutcome, kScriptOutcomes.size()>, ScriptPath, kScriptPaths.size()>
      script_evaluations;
  ByLabel<Histogram<kScriptBuckets>, ScriptPath, kScriptPaths.size()> script_duration;

  ByLabel<ByLabel<Counter, StatusClass, kStatusClasses.size()>, PlatformOperation,
          kPlatformOperations.size()>
      platform_requests;
  ByLabel<Histogram<kPlatformBuckets>, PlatformOperation, kPlatformOperations.size()>
      platform_duration;
  ByLabel<Counter, TokenSource, kTokenSources.size()> token_reads;

  ByLabel<Counter, PollOutcome, kPollOutcomes.size()> gateway_polls;  // kError unused
  std::array<Counter, kStatusCodes.size()> gateway_poll_errors;       // by status code
  Counter gateway_reconnects;
  Counter gateway_streams_opened;
};

// The process-wide set.
Metrics& Get();

// The script engine's own figures, read from it at each scrape.
struct EvaluatorFigures {
  int64_t restarts = 0;        // evaluator processes replaced since start-up
  int64_t running = 0;         // evaluator processes running or being started
  int64_t slow = 0;            // evaluations running past their quick phase now
  int64_t kept_contexts = 0;   // script contexts made and kept for a project's later scripts
  int64_t fresh_contexts = 0;  // script contexts made for one evaluation
};

// Where the evaluators' figures are read at each scrape; an empty function (the default) shows
// zeros. Set at start-up and cleared at shutdown.
void SetEvaluatorSource(std::function<EvaluatorFigures()> source);

// The whole set, with the process's resident memory and CPU time, in the text exposition format.
std::string Scrape();

// --- Recording, on the job path ---

// A job handed over by the gateway; it is in flight until JobDone.
inline void JobActivated(JobSource source) {
  Get().jobs_activated[source].Add();
  Get().jobs_in_flight.Add();
}
inline void JobDone() { Get().jobs_in_flight.Sub(); }
inline void JobCompleted(std::chrono::nanoseconds took) {
  Get().jobs_completed.Add();
  Get().job_duration[JobOutcome::kCompleted].Observe(took);
}
inline void JobFailed(FailReason reason, std::chrono::nanoseconds took) {
  Get().jobs_failed[reason].Add();
  Get().job_duration[JobOutcome::kFailed].Observe(took);
}

inline void ScriptEvaluated(ScriptPath path, ScriptOutcome outcome, std::chrono::nanoseconds took) {
  Get().script_evaluations[path][outcome].Add();
  Get().script_duration[path].Observe(took);
}

// The class of a request to `path` ("core/data/query", …) with `method`.
PlatformOperation OperationOf(std::string_view method, std::string_view path);
// The class of an HTTP status; 0 (no answer) is an error.
StatusClass StatusOf(int status);

// One platform request: `status` 0 when no answer came.
inline void PlatformRequest(std::string_view method, std::string_view path, int status,
                            std::chrono::nanoseconds took) {
  const PlatformOperation operation = OperationOf(method, path);
  Get().platform_requests[operation][StatusOf(status)].Add();
  Get().platform_duration[operation].Observe(took);
}

inline void TokenRead(TokenSource source) { Get().token_reads[source].Add(); }

// An activation request that ended with jobs or empty.
inline void GatewayPolled(PollOutcome outcome) { Get().gateway_polls[outcome].Add(); }
// An activation request that failed with the gRPC status `code`.
inline void GatewayPollFailed(int code) {
  const bool known = code > 0 && code < static_cast<int>(kStatusCodes.size());
  Get().gateway_poll_errors[static_cast<size_t>(known ? code : kUnknownStatusCode)].Add();
}
inline void GatewayReconnected() { Get().gateway_reconnects.Add(); }
// A job stream opened (or reopened).
inline void GatewayStreamOpened() { Get().gateway_streams_opened.Add(); }

}  // namespace service::metrics
