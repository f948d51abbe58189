/*
 * Tests the metrics from single instruments up to a full scrape. The histogram and exposition
 * tests use local objects and can expect exact values. The scrape test records into the
 * process-wide set, which other code in the same process may already have moved, so it compares a
 * scrape before with one after and checks the differences.
 */
#include "service/metrics/metrics.h"

#include <string>

#include <gtest/gtest.h>

#include "service/metrics/exposition.h"

namespace service::metrics {
namespace {

using namespace std::chrono_literals;

// At namespace scope because Histogram takes its bounds by reference as a template argument, which
// needs static storage. Three bounds make four buckets, the last being +Inf.
inline constexpr Buckets<3> kTestBuckets = {0.001, 0.01, 0.1};

TEST(Histogram, CountsEachDurationInItsBucketAndAbove) {
  Histogram<kTestBuckets> histogram;
  // 500us and 1000us land in the first bucket, 5000us in the second, 50000us in the third and 2 s
  // in +Inf: 2, 1, 1, 1 apiece, hence 2, 3, 4, 5 cumulated. The sum is 0.0005 + 0.001 + 0.005 +
  // 0.05 + 2 = 2.0565.
  for (std::chrono::nanoseconds took : {500us, 1000us, 5000us, 50000us, 2000000us})
    histogram.Observe(took);
  auto snapshot = histogram.Read();
  // A value equal to a bound belongs to it (le = "less or equal").
  EXPECT_EQ(snapshot.cumulative, (std::array<uint64_t, 4>{2, 3, 4, 5}));
  EXPECT_EQ(snapshot.count, 5u);
  EXPECT_DOUBLE_EQ(snapshot.sum_seconds, 2.0565);
}

TEST(Exposition, WritesFamiliesSamplesAndHistograms) {
  Exposition out;
  out.Family("x_total", "counter", "Line one\nback\\slash");
  // The integer types are spelled out because a plain int would convert equally well to all three
  // Sample overloads, and the call would be ambiguous.
  out.Sample("x_total", {{"a", "q\"uo\\te\n"}, {"b", "2"}}, uint64_t{7});
  out.Sample("x_gauge", {}, int64_t{-3});
  out.Sample("x_seconds", {}, 0.25);
  Histogram<kTestBuckets> histogram;
  // 20ms is above 0.01 and within 0.1, so the buckets read 0, 0, 1, 1.
  histogram.Observe(20ms);
  out.Histogram("x_duration_seconds", {{"path", "p"}}, histogram);
  // Compares the whole text, so the order of lines, the escaping and the place of "le" after the
  // series' own labels are all fixed here.
  EXPECT_EQ(out.Text(),
            "# HELP x_total Line one\\nback\\\\slash\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"q\\\"uo\\\\te\\n\",b=\"2\"} 7\n"
            "x_gauge -3\n"
            "x_seconds 0.25\n"
            "x_duration_seconds_bucket{path=\"p\",le=\"0.001\"} 0\n"
            "x_duration_seconds_bucket{path=\"p\",le=\"0.01\"} 0\n"
            "x_duration_seconds_bucket{path=\"p\",le=\"0.1\"} 1\n"
            "x_duration_seconds_bucket{path=\"p\",le=\"+Inf\"} 1\n"
            "x_duration_seconds_sum{path=\"p\"} 0.02\n"
            "x_duration_seconds_count{path=\"p\"} 1\n");
}

TEST(Classes, OperationAndStatusOfARequest) {
  struct Case {
    const char* method;
    const char* path;
    PlatformOperation operation;
  };
  // The second case covers both the leading slash and a GET that is still a query because of its
  // path; the last shows that a POST outside core/data/ is a write.
  for (const Case& c : {Case{"POST", "core/data/query", PlatformOperation::kQuery},
                        Case{"GET", "/core/data/latest", PlatformOperation::kQuery},
                        Case{"GET", "core/node/_id/n1", PlatformOperation::kLookup},
                        Case{"PATCH", "ext/ext/t/1", PlatformOperation::kWrite},
                        Case{"POST", "driver/driver/d/command", PlatformOperation::kWrite}})
    EXPECT_EQ(OperationOf(c.method, c.path), c.operation) << c.method << " " << c.path;
  EXPECT_EQ(StatusOf(200), StatusClass::k2xx);
  EXPECT_EQ(StatusOf(204), StatusClass::k2xx);
  EXPECT_EQ(StatusOf(302), StatusClass::k3xx);
  EXPECT_EQ(StatusOf(404), StatusClass::k4xx);
  EXPECT_EQ(StatusOf(503), StatusClass::k5xx);
  EXPECT_EQ(StatusOf(0), StatusClass::kError);
  // Unchecked, 999 / 100 - 1 would be 8, past the end of the status classes.
  EXPECT_EQ(StatusOf(999), StatusClass::kError);
}

// The value of the sample line that starts with `series` (name and labels), or -1.
double SampleValue(const std::string& text, const std::string& series) {
  // The trailing space makes the match cover the full name and labels, so a longer name with the
  // same beginning is not taken. Labels must be given in the order they are written.
  const std::string start = series + " ";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    if (line.starts_with(start)) return std::stod(line.substr(start.size()));
    // After a last line without a line feed, jumping to the end of the text stops the loop.
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return -1;
}

TEST(Scrape, ShowsEveryFamilyAndTheRecordsMoveIt) {
  // Taken before any source is set here, so the evaluator figures start from zero and their
  // expected moves equal the values set below.
  const std::string before = Scrape();
  JobActivated(JobSource::kPolled);
  JobActivated(JobSource::kPolled);
  JobCompleted(3ms);
  JobDone();
  // 2 s lies between the bounds 1 and 2.5, so the le="2.5" bucket moves and the le="1" bucket does
  // not.
  JobFailed(FailReason::kScriptLimit, 2s);
  JobDone();
  ScriptEvaluated(ScriptPath::kLiteral, ScriptOutcome::kValue, 2us);
  PlatformRequest("POST", "core/data/query", 200, 4ms);
  // Status 0 stands for no answer: it counts as "error", yet its duration is still observed.
  PlatformRequest("GET", "core/node/_id/x", 0, 4ms);
  TokenRead(TokenSource::kRedis);
  GatewayPolled(PollOutcome::kEmpty);
  // 8 is RESOURCE_EXHAUSTED; 99 lies outside the table and is counted as UNKNOWN.
  GatewayPollFailed(8);
  GatewayPollFailed(99);
  GatewayReconnected();
  SetEvaluatorSource([] {
    return EvaluatorFigures{.restarts = 4, .running = 3, .kept_contexts = 5, .fresh_contexts = 6};
  });
  const std::string after = Scrape();
  // nullptr makes an empty function, so later scrapes in this process show zeros again.
  SetEvaluatorSource(nullptr);

  struct Moved {
    const char* series;
    double by;
  };
  for (const Moved& m : {
           Moved{"quillet_jobs_activated_total{source=\"polled\"}", 2},
           Moved{"quillet_jobs_activated_total{source=\"pushed\"}", 0},
           Moved{"quillet_jobs_completed_total", 1},
           Moved{"quillet_jobs_failed_total{reason=\"script_limit\"}", 1},
           Moved{"quillet_jobs_failed_total{reason=\"platform\"}", 0},
           Moved{"quillet_jobs_in_flight", 0},
           Moved{"quillet_job_duration_seconds_count{outcome=\"completed\"}", 1},
           Moved{"quillet_job_duration_seconds_bucket{outcome=\"failed\",le=\"2.5\"}", 1},
           Moved{"quillet_job_duration_seconds_bucket{outcome=\"failed\",le=\"1\"}", 0},
           Moved{"quillet_script_evaluations_total{path=\"literal\",outcome=\"value\"}", 1},
           Moved{"quillet_script_evaluation_duration_seconds_count{path=\"literal\"}", 1},
           Moved{"quillet_platform_requests_total{operation=\"query\",status=\"2xx\"}", 1},
           Moved{"quillet_platform_requests_total{operation=\"lookup\",status=\"error\"}", 1},
           Moved{"quillet_platform_request_duration_seconds_count{operation=\"lookup\"}", 1},
           Moved{"quillet_token_reads_total{source=\"redis\"}", 1},
           Moved{"quillet_token_reads_total{source=\"table\"}", 0},
           Moved{"quillet_gateway_polls_total{outcome=\"empty\"}", 1},
           Moved{"quillet_gateway_polls_total{outcome=\"error\",code=\"RESOURCE_EXHAUSTED\"}", 1},
           Moved{"quillet_gateway_polls_total{outcome=\"error\",code=\"UNKNOWN\"}", 1},
           Moved{"quillet_gateway_polls_total{outcome=\"error\",code=\"UNAVAILABLE\"}", 0},
           Moved{"quillet_gateway_reconnects_total", 1},
           Moved{"quillet_evaluator_restarts_total", 4},
           Moved{"quillet_evaluators", 3},
           Moved{"quillet_script_contexts_created_total{kind=\"kept\"}", 5},
           Moved{"quillet_script_contexts_created_total{kind=\"fresh\"}", 6},
       }) {
    const double was = SampleValue(before, m.series), is = SampleValue(after, m.series);
    // Each series must be there before anything is recorded, even at zero; -1 means its line was
    // not found.
    ASSERT_GE(was, 0) << m.series << " missing in\n" << before;
    // A series missing from the second scrape fails here as well, since -1 minus a value of 0 or
    // more is never an expected move.
    EXPECT_EQ(is - was, m.by) << m.series;
  }
  // More than 1 MiB resident, and a start time after mid-2017. CPU time may be 0 in a short run,
  // as the kernel counts it in ticks; a missing line gives -1 and fails all three.
  EXPECT_GT(SampleValue(after, "quillet_process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(SampleValue(after, "quillet_process_cpu_seconds_total"), 0);
  EXPECT_GT(SampleValue(after, "quillet_process_start_time_seconds"), 1.5e9);
}

}  // namespace
}  // namespace service::metrics
