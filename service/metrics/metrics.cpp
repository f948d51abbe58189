/*
 * Turns the process-wide instruments into the text a scrape returns, and sorts platform requests
 * into the classes they are counted under. Scrape hands one Exposition to five writers in turn,
 * and each opens a family before adding its samples. The instruments are read one at a time while
 * other threads go on recording, so two related values in one answer can be a few events apart.
 * Evaluator and process figures are not kept in the set: the former come from a callback guarded
 * by a mutex, the latter are read anew at each scrape.
 */
#include "service/metrics/metrics.h"

#include <mutex>

#include "service/metrics/exposition.h"
#include "service/metrics/process.h"

namespace service::metrics {
namespace {

// The evaluators' source; read at scrapes only, so a mutex costs the job path nothing.
std::mutex source_mu;
// Touched only with source_mu held; empty until SetEvaluatorSource is called.
std::function<EvaluatorFigures()> evaluator_source;

// The source runs while source_mu is held, so it must not call Scrape or SetEvaluatorSource:
// either would lock the same non-recursive mutex again. The emptiness test matters because calling
// an empty std::function throws.
EvaluatorFigures Evaluators() {
  std::lock_guard lock(source_mu);
  return evaluator_source ? evaluator_source() : EvaluatorFigures{};
}

void WriteJobs(Exposition& out, const Metrics& m) {
  out.Family("quillet_jobs_activated_total", "counter",
             "Jobs handed to this worker by the gateway, polled or pushed over a job stream.");
  // The same index picks the label text and the counter, so the name array has to keep the order
  // of its enum: JobSource::kPushed is 1, and kJobSources[1] is "pushed". The other label loops
  // here rely on the same pairing.
  for (size_t i = 0; i < kJobSources.size(); ++i)
    out.Sample("quillet_jobs_activated_total", {{"source", kJobSources[i]}},
               m.jobs_activated.at[i].Value());
  out.Family("quillet_jobs_completed_total", "counter", "Jobs completed at the gateway.");
  out.Sample("quillet_jobs_completed_total", {}, m.jobs_completed.Value());
  out.Family("quillet_jobs_failed_total", "counter", "Jobs failed, by the reason of the failure.");
  for (size_t i = 0; i < kFailReasons.size(); ++i)
    out.Sample("quillet_jobs_failed_total", {{"reason", kFailReasons[i]}},
               m.jobs_failed.at[i].Value());
  out.Family("quillet_jobs_in_flight", "gauge", "Jobs activated and not yet finished.");
  out.Sample("quillet_jobs_in_flight", {}, m.jobs_in_flight.Value());
  out.Family("quillet_job_duration_seconds", "histogram",
             "Time from a job's start on a handler thread to its completion or failure.");
  // The 13 bounds of kJobBuckets give 14 bucket lines with +Inf, plus a sum and a count: 16 lines
  // for each outcome.
  for (size_t i = 0; i < kJobOutcomes.size(); ++i)
    out.Histogram("quillet_job_duration_seconds", {{"outcome", kJobOutcomes[i]}},
                  m.job_duration.at[i]);
}

void WriteScripts(Exposition& out, const Metrics& m) {
  out.Family("quillet_script_evaluations_total", "counter",
             "Settings-string evaluations, by path and outcome.");
  // All 2 × 4 combinations are written, those still at zero too, so a series exists before its
  // first event.
  for (size_t p = 0; p < kScriptPaths.size(); ++p)
    for (size_t o = 0; o < kScriptOutcomes.size(); ++o)
      out.Sample("quillet_script_evaluations_total",
                 {{"path", kScriptPaths[p]}, {"outcome", kScriptOutcomes[o]}},
                 m.script_evaluations.at[p].at[o].Value());
  out.Family("quillet_script_evaluation_duration_seconds", "histogram",
             "Time of one settings-string evaluation, by path.");
  for (size_t p = 0; p < kScriptPaths.size(); ++p)
    out.Histogram("quillet_script_evaluation_duration_seconds", {{"path", kScriptPaths[p]}},
                  m.script_duration.at[p]);
  // Fetched once, so the samples below come from a single call of the source, and the lock is
  // released before they are written.
  const EvaluatorFigures evaluators = Evaluators();
  out.Family("quillet_evaluator_restarts_total", "counter",
             "Evaluator processes replaced (died, overran their time or exceeded their memory).");
  out.Sample("quillet_evaluator_restarts_total", {}, evaluators.restarts);
  out.Family("quillet_evaluators", "gauge", "Evaluator processes running or being started.");
  out.Sample("quillet_evaluators", {}, evaluators.running);
  out.Family("quillet_script_evaluations_slow", "gauge",
             "Evaluations running long now: at idle priority, counted against their project's "
             "share.");
  out.Sample("quillet_script_evaluations_slow", {}, evaluators.slow);
  out.Family("quillet_script_contexts_created_total", "counter",
             "Script contexts the evaluators made, by kind: kept for a project's later scripts or "
             "fresh for one evaluation.");
  out.Sample("quillet_script_contexts_created_total", {{"kind", "kept"}}, evaluators.kept_contexts);
  out.Sample("quillet_script_contexts_created_total", {{"kind", "fresh"}},
             evaluators.fresh_contexts);
}

void WritePlatform(Exposition& out, const Metrics& m) {
  out.Family("quillet_platform_requests_total", "counter",
             "Requests to the platform's backend services, by operation and status class.");
  for (size_t o = 0; o < kPlatformOperations.size(); ++o)
    for (size_t s = 0; s < kStatusClasses.size(); ++s)
      out.Sample("quillet_platform_requests_total",
                 {{"operation", kPlatformOperations[o]}, {"status", kStatusClasses[s]}},
                 m.platform_requests.at[o].at[s].Value());
  out.Family("quillet_platform_request_duration_seconds", "histogram",
             "Time of one platform request until its answer or failure, by operation.");
  for (size_t o = 0; o < kPlatformOperations.size(); ++o)
    out.Histogram("quillet_platform_request_duration_seconds",
                  {{"operation", kPlatformOperations[o]}}, m.platform_duration.at[o]);
  out.Family("quillet_token_reads_total", "counter",
             "Service tokens looked up, by where they were found.");
  for (size_t i = 0; i < kTokenSources.size(); ++i)
    out.Sample("quillet_token_reads_total", {{"source", kTokenSources[i]}},
               m.token_reads.at[i].Value());
}

void WriteGateway(Exposition& out, const Metrics& m) {
  out.Family("quillet_gateway_polls_total", "counter",
             "Job activation requests to the gateway, by outcome (and a failure's status code).");
  // kError is left out because GatewayPollFailed counts failures in gateway_poll_errors instead;
  // they follow below under the same family, with a code label.
  for (PollOutcome outcome : {PollOutcome::kJobs, PollOutcome::kEmpty})
    out.Sample("quillet_gateway_polls_total",
               {{"outcome", kPollOutcomes[static_cast<size_t>(outcome)]}},
               m.gateway_polls[outcome].Value());
  // Starts at 1 because code 0 is OK: GatewayPollFailed counts a 0 as UNKNOWN, so slot 0 stays at
  // zero.
  for (size_t code = 1; code < kStatusCodes.size(); ++code)
    out.Sample("quillet_gateway_polls_total",
               {{"outcome", kPollOutcomes[static_cast<size_t>(PollOutcome::kError)]},
                {"code", kStatusCodes[code]}},
               m.gateway_poll_errors[code].Value());
  out.Family("quillet_gateway_reconnects_total", "counter",
             "Times the worker reached the gateway again after failed activation requests.");
  out.Sample("quillet_gateway_reconnects_total", {}, m.gateway_reconnects.Value());
  out.Family("quillet_gateway_streams_opened_total", "counter",
             "Job streams opened, and opened again after one ended (attempts; a refused one counts).");
  out.Sample("quillet_gateway_streams_opened_total", {}, m.gateway_streams_opened.Value());
}

void WriteProcess(Exposition& out) {
  auto stats = ReadProcessStats();
  // Without figures the three process families are left out altogether rather than shown as zeros;
  // the rest of the scrape is unaffected.
  if (!stats) return;
  out.Family("quillet_process_resident_memory_bytes", "gauge",
             "Resident memory of the service process (evaluator processes not included).");
  out.Sample("quillet_process_resident_memory_bytes", {}, stats->resident_bytes);
  out.Family("quillet_process_cpu_seconds_total", "counter",
             "User and system CPU time of the service process.");
  out.Sample("quillet_process_cpu_seconds_total", {}, stats->cpu_seconds);
  out.Family("quillet_process_start_time_seconds", "gauge",
             "Start time of the service process since the Unix epoch.");
  out.Sample("quillet_process_start_time_seconds", {}, stats->start_time_seconds);
}

}  // namespace

// The static is initialised once even if several threads make the first call together, and each
// later call returns the same set.
Metrics& Get() {
  static Metrics* metrics = new Metrics();  // never destroyed: threads may record during exit
  return *metrics;
}

// Waits for a scrape that is inside the current source. Once this returns, the previous source is
// not called again, so what it refers to may then be destroyed.
void SetEvaluatorSource(std::function<EvaluatorFigures()> source) {
  std::lock_guard lock(source_mu);
  evaluator_source = std::move(source);
}

// One leading slash is dropped, so "/core/data/latest" and "core/data/latest" fall in the same
// class. The path is tested before the method: a GET under core/data/ is a query, not a lookup.
// Elsewhere exactly "GET" is a lookup, and every other method counts as a write.
PlatformOperation OperationOf(std::string_view method, std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.starts_with("core/data/")) return PlatformOperation::kQuery;
  return method == "GET" ? PlatformOperation::kLookup : PlatformOperation::kWrite;
}

StatusClass StatusOf(int status) {
  // Relies on the order of StatusClass: 204 / 100 - 1 is 1, which is k2xx. The range check keeps
  // the result inside the six counters it indexes; 0 would give -1 and 700 would give 6.
  if (status >= 100 && status <= 599) return static_cast<StatusClass>(status / 100 - 1);
  return StatusClass::kError;
}

// The order of the calls is the order of the families in the text. The Exposition is local, so
// scrapes running at once share only the atomics and the source's mutex.
std::string Scrape() {
  Exposition out;
  const Metrics& m = Get();
  WriteJobs(out, m);
  WriteScripts(out, m);
  WritePlatform(out, m);
  WriteGateway(out, m);
  WriteProcess(out);
  return out.Text();
}

}  // namespace service::metrics
