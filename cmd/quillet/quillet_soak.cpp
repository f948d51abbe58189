// A soak through the real quillet binary (not a test): a steady mixed load for a number of minutes
// while its peers fail on a schedule, then checks of what every job got and of the process tree's
// resources over time.
//
// Load, 40 jobs a second (--rate) over six projects: the three-string job of the load benchmark;
// in every hundred jobs one whose script loops into its time limit and one whose script allocates
// until a limit stops it (both of one project, "soak-bad"); one in twenty whose record lookup
// finds nothing; and, now and then, platform answers that are slow, cut off or 5xx.
// Faults, one every 75 s (--fault-every) in turn: Redis restarted, the gateway double restarted,
// the platform stub stopped for 10 s (SIGSTOP, SIGCONT), an evaluator killed with SIGKILL. The
// metrics are scraped every second. The faults are that far apart so that each one's aftermath
// can settle before the next: the handler threads started for jobs parked on a stopped peer end
// once idle through a 30 s window, within a minute.
//
// Checks: every job is answered exactly once (completed, or failed with a message; the gateway
// double offers a job again once its timeout has passed unanswered); the tree's memory, open files
// and threads at rest do not grow over the last two thirds (runs of ten minutes or more); open
// files, threads and evaluators are back near the level before the first fault before each next
// one. Writes samples.tsv, faults.tsv, summary.txt and (with gnuplot) soak.png into the output
// directory.
//
//   build/cmd/quillet/quillet_soak [minutes, default 60] [--out DIR] [--rate JOBS_PER_SECOND, 40]
//                                  [--fault-every SECONDS, 75]
//   (the test servers' MongoDB and Mosquitto running; redis-server on PATH)
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/quillet/process_tree.h"
#include "cmd/quillet/test_process.h"
#include "service/api/test_env.h"
#include "tools/gateway-double/gateway_double.h"

namespace {

using namespace quillet_test;
namespace json = service::json;
namespace api = service::api;
using tools::gateway_double::GatewayDouble;
using tools::gateway_double::Record;
using Clock = std::chrono::steady_clock;

std::string OnPath(const std::string& name) {
  std::istringstream dirs(Env("PATH"));
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return (fs::path(dir) / name).string();
  }
  return "";
}

// Whether a server on `port` answers `request` with a reply starting `reply` (a Redis PING).
bool Answers(int port, const std::string& request, const std::string& reply) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  char buf[64] = {};
  ok = ok && ::read(fd, buf, sizeof buf - 1) > 0 && std::string(buf).starts_with(reply);
  ::close(fd);
  return ok;
}

// A Redis server of our own, to restart.
class Redis {
 public:
  Redis(fs::path dir, int port) : dir_(std::move(dir)), port_(port) {}
  bool Start() {
    process_ = std::make_unique<Process>(
        dir_,
        std::vector<std::string>{"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save",
                                 "", "--appendonly", "no"},
        OnPath("redis-server"));
    return Eventually([&] { return Answers(port_, "PING\r\n", "+PONG"); }, 30s);
  }
  void Stop() {
    if (process_) process_->StopWith(SIGTERM);
    process_.reset();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  fs::path dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

struct Sample {
  double t;
  double pss_mb, rss_mb;
  int fds, threads, evaluators;
  size_t answered;
  bool scraped;
  double fds_at = 0, threads_at = 0;  // fds and threads, for the growth check
};

}  // namespace

int main(int argc, char** argv) {
  double minutes = 60, rate = 40, fault_every = 75;
  fs::path out = fs::current_path() / ("soak-" + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--rate" && i + 1 < argc) {
      rate = std::max(1.0, std::atof(argv[++i]));
    } else if (arg == "--fault-every" && i + 1 < argc) {
      fault_every = std::max(11.0, std::atof(argv[++i]));
    } else if (arg == "--out" && i + 1 < argc) {
      out = fs::absolute(argv[++i]);
    } else {
      minutes = std::max(1.0, std::atof(argv[i]));
    }
  }
  if (Env("QUILLET_MONGO_URI").empty() || Env("QUILLET_MQTT_PORT").empty() ||
      OnPath("redis-server").empty()) {
    std::cerr << "needs the test servers (QUILLET_MONGO_URI, QUILLET_MQTT_PORT) and redis-server\n";
    return 1;
  }
  fs::create_directories(out);
  for (const char* sub : {"redis", "stub", "quillet"}) fs::create_directories(out / sub);

  Redis redis(out / "redis", UnusedPort());
  if (!redis.Start()) {
    std::cerr << "redis did not start\n";
    return 1;
  }
  ::setenv("QUILLET_REDIS_ADDR", redis.Address().c_str(), 1);
  const std::vector<std::string> projects = {"soak-0", "soak-1", "soak-2",
                                             "soak-3", "soak-4", "soak-bad"};
  auto put_tokens = [&] {
    auto cache = api::testing::ConnectRedis();
    if (!cache) return false;
    for (const auto& p : projects) {
      (void)api::testing::PutToken(*cache->product, p, "tok-" + p, api::testing::Now() + 86400);
    }
    if (cache->cleanup) cache->cleanup();
    return true;
  };
  if (!put_tokens()) {
    std::cerr << "redis not reachable\n";
    return 1;
  }

  std::ofstream(out / "stub" / "fixture.json") << R"({
    "node": {"n1": {"id": "n1", "name": "pump"}},
    "query": {"results": [{"series": [{"name": "m", "columns": ["time", "temp"],
                                        "values": [["2024-01-01T00:00:00Z", 21.5]]}]}]}})";
  const int stub_port = UnusedPort();
  std::string stub_bin = Env("QUILLET_PLATFORM_STUB");
  if (stub_bin.empty()) stub_bin = QUILLET_PLATFORM_STUB_BUILT;
  Process stub(out / "stub", {"--port", std::to_string(stub_port), "--fixture", "fixture.json"},
               stub_bin);
  httplib::Client stub_control("127.0.0.1", stub_port);
  if (!Eventually([&] { return static_cast<bool>(stub_control.Get("/_stub/requests")); }, 30s)) {
    std::cerr << "the platform stub did not start\n";
    return 1;
  }

  GatewayDouble gateway;
  if (!gateway.Start()) return 1;
  const int metrics_port = UnusedPort();
  std::ofstream(out / "quillet" / "app.yaml")
      << "Log: {Level: 3, Format: json, Output: file, OutputFile: q.log}\n"
      << "Mongo: {Addr: \"" << Env("QUILLET_MONGO_URI") << "\"}\n"
      << "Redis: {Addrs: [\"" << redis.Address() << "\"]}\n"
      << "MQTT: {Host: 127.0.0.1, Port: " << Env("QUILLET_MQTT_PORT") << "}\n"
      << "API: {Host: \"127.0.0.1:" << stub_port << "\", Timeout: 5}\n"
      << "Zeebe: {GatewayAddress: \"" << gateway.Address()
      << "\", UsePlaintextConnection: true, ShutdownTimeout: 30, JobTimeout: 30000}\n"
      << "Metrics: {Addr: \"127.0.0.1:" << metrics_port << "\"}\n";
  Process quillet(out / "quillet", {"-c", "./app.yaml"});
  httplib::Client metrics("127.0.0.1", metrics_port);
  if (!Eventually([&] { return static_cast<bool>(metrics.Get("/healthz")); }, 120s)) {
    std::cerr << "quillet did not start: " << quillet.Stderr() << "\n";
    return 1;
  }

  auto settings_with = [](const std::string& id, const std::string& limit) {
    json::Value s = {{"query",
                      {{{"id", id},
                        {"measurement", "${m}"},
                        {"start", "moment().subtract(1,'hour').format('YYYY-MM-DD HH:mm:ss')"},
                        {"limit", limit}}}}};
    return json::Marshal({{"config", json::Marshal(s)}});
  };
  std::mutex keys_mu;
  std::set<int64_t> keys;  // guarded by keys_mu
  auto add = [&](int i) {
    service::zeebe::Job job;
    job.Type = "historyData";
    job.BpmnProcessId = "soak";
    job.ElementId = "step";
    job.Retries = 3;
    std::string project = projects[i % 5];
    json::Value vars = {{"dev", {{"id", "n1"}}}, {"m", "temp"}, {"count", i % 50}};
    if (i % 100 == 0) {
      project = "soak-bad";
      job.CustomHeaders = settings_with("${dev.id}", "while (true) {}");
    } else if (i % 100 == 50) {
      project = "soak-bad";
      job.CustomHeaders = settings_with("${dev.id}", "Array(5e7).fill(0).length");
    } else if (i % 20 == 7) {
      vars["rec"] = {{"id", "missing"}, {"_tableName", "node"}};
      job.CustomHeaders = settings_with("${rec.name}", "${count} * 2");
    } else {
      job.CustomHeaders = settings_with("${dev.id}", "${count} * 2");
    }
    vars["#project"] = project;
    job.Variables = json::Marshal(vars);
    const int64_t key = gateway.AddJob(std::move(job));
    std::lock_guard lock(keys_mu);
    keys.insert(key);
  };

  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double, std::ratio<60>>(minutes);
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    for (int i = 1; feeding; ++i) {
      add(i);
      // Platform trouble now and then: slow, cut off, failing answers for a few requests.
      if (i % 400 == 0) {
        const int kind = (i / 400) % 3;
        json::Value rule = {{"path", "core/data/query"}, {"times", 5}};
        if (kind == 0) rule["delayMs"] = 3000;
        if (kind == 1) rule["cutAfter"] = 10;
        if (kind == 2) {
          rule["status"] = 503;
          rule["body"] = "busy";
          rule["contentType"] = "text/plain";
        }
        (void)stub_control.Post("/_stub/rules", json::Marshal(rule), "application/json");
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(1 / rate));
    }
  });

  std::vector<Sample> samples;
  std::vector<std::pair<double, std::string>> faults;
  std::vector<std::string> problems;
  auto sample = [&] {
    Sample s{since(),
             0,
             0,
             OpenFiles(quillet.Pid()),
             Threads(quillet.Pid()),
             0,
             gateway.Records().size(),
             false};
    for (pid_t pid : Tree(quillet.Pid())) {
      Resident r = ProcessResident(pid);
      s.pss_mb += Mb(r.pss);
      s.rss_mb += Mb(r.rss);
      s.evaluators += pid != quillet.Pid();
    }
    auto scrape = metrics.Get("/metrics");
    s.scraped = scrape && scrape->status == 200;
    s.fds_at = s.fds;
    s.threads_at = s.threads;
    samples.push_back(s);
    return s;
  };
  // The baseline is read just before the first fault, after 30 s of load (pools filled).
  std::optional<Sample> baseline;
  const char* kFaults[] = {"redis restart", "gateway restart", "platform stopped 10 s",
                           "evaluator killed"};
  int next_fault = 0;
  auto next_fault_at = Clock::now() + 30s;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(1s);
    Sample s = sample();
    if (!s.scraped) problems.push_back("metrics not served at " + std::to_string(s.t) + " s");
    if (Clock::now() < next_fault_at) continue;
    if (!baseline) baseline = s;
    // Before each fault, the last one's aftermath has settled back to the baseline. Jobs parked
    // on a slow peer get extra handler threads (ended after 30 s idle), each with its own HTTP
    // connection; the evaluators come back to their number.
    const int extra_threads = std::max(0, s.threads - baseline->threads);
    if (!faults.empty() &&
        (s.fds > baseline->fds + 16 + extra_threads || s.threads > baseline->threads + 40 ||
         s.evaluators > baseline->evaluators + 4)) {
      problems.push_back("after \"" + faults.back().second + "\": " + std::to_string(s.fds) +
                         " files, " + std::to_string(s.threads) + " threads, " +
                         std::to_string(s.evaluators) + " evaluators at " + std::to_string(s.t) +
                         " s (baseline " + std::to_string(baseline->fds) + ", " +
                         std::to_string(baseline->threads) + ", " +
                         std::to_string(baseline->evaluators) + "; files now " +
                         OpenFileKinds(quillet.Pid()) + ")");
    }
    const std::string fault = kFaults[next_fault++ % 4];
    faults.emplace_back(since(), fault);
    if (fault == "redis restart") {
      redis.Stop();
      if (!redis.Start() || !put_tokens()) problems.push_back("redis did not come back");
    } else if (fault == "gateway restart") {
      gateway.Stop();
      std::this_thread::sleep_for(1s);
      if (!gateway.Start()) problems.push_back("the gateway double did not come back");
    } else if (fault == "platform stopped 10 s") {
      stub.Signal(SIGSTOP);
      std::this_thread::sleep_for(10s);
      stub.Signal(SIGCONT);
    } else {
      auto tree = Tree(quillet.Pid());
      if (tree.size() > 1) ::kill(tree[1 + (tree.size() - 1) / 2], SIGKILL);
    }
    next_fault_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(fault_every));
  }
  feeding = false;
  feeder.join();

  // Every job answered exactly once: the double takes one command per activation and refuses a
  // second; none may be left unanswered.
  std::set<int64_t> all;
  {
    std::lock_guard lock(keys_mu);
    all = keys;
  }
  // The last answers come as long as they keep coming (a slow build works off a backlog).
  bool drained = false;
  for (size_t seen = 0; !drained;) {
    drained = gateway.WaitForRecords(all.size(), 60s);
    const size_t now = gateway.Records().size();
    if (now == seen) break;
    seen = now;
  }
  std::map<int64_t, int> answers;
  size_t completed = 0, failed = 0;
  std::map<std::string, int> messages;
  for (const Record& r : gateway.Records()) {
    ++answers[r.key];
    if (r.kind == Record::Kind::Completed) {
      ++completed;
    } else {
      ++failed;
      if (r.message.empty())
        problems.push_back("job " + std::to_string(r.key) + " failed silently");
      ++messages[r.message.substr(0, 80)];
    }
  }
  size_t unanswered = 0, twice = 0;
  std::string some_unanswered;
  for (int64_t key : all) {
    if (answers.count(key) == 0 && ++unanswered <= 10) some_unanswered += " " + std::to_string(key);
    twice += answers.count(key) > 0 && answers[key] > 1;
  }
  if (!drained || unanswered > 0) {
    problems.push_back(std::to_string(unanswered) + " jobs unanswered (" +
                       std::to_string(gateway.Pending()) +
                       " still queued at the gateway):" + some_unanswered);
  }
  if (twice > 0) problems.push_back(std::to_string(twice) + " jobs answered twice");

  // Growth over the last two thirds: the tree at rest, read as the lowest tenth of a window's
  // samples (evaluators that a bomb has grown, threads parked on a stopped peer come and go above
  // it), in the window after warm-up against the last one. Over less than ten minutes growth is
  // noise.
  auto at_rest = [&](double Sample::*field, double from, double to) {
    std::vector<double> values;
    for (const Sample& s : samples) {
      if (s.t >= from && s.t < to) values.push_back(s.*field);
    }
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 10];
  };
  const double total = samples.empty() ? 0 : samples.back().t;
  const double third = total / 3, window = std::min(120.0, third / 2);
  struct Growth {
    const char* what;
    double Sample::*field;
    double allowed_ratio, allowed_more;
    double early = 0, late = 0;
  } growths[] = {{"memory (Pss MB)", &Sample::pss_mb, 1.05, 0},
                 {"open files", &Sample::fds_at, 1, 4},
                 {"threads", &Sample::threads_at, 1, 2}};
  for (Growth& g : growths) {
    g.early = at_rest(g.field, third, third + window);
    g.late = at_rest(g.field, total - window, total + 1);
    if (minutes >= 10 && g.early > 0 && g.late > g.early * g.allowed_ratio + g.allowed_more) {
      problems.push_back(std::string(g.what) + " at rest grew from " + std::to_string(g.early) +
                         " to " + std::to_string(g.late) + " over the last two thirds");
    }
  }
  const double early = growths[0].early, late = growths[0].late;
  const int status = quillet.StopWith(SIGTERM);
  if (status != 0) problems.push_back("quillet stopped with status " + std::to_string(status));
  redis.Stop();
  stub.Signal(SIGCONT);

  {
    std::ofstream tsv(out / "samples.tsv");
    tsv << "# seconds\tpss_mb\trss_mb\tfiles\tthreads\tevaluators\tanswered_per_s\n";
    for (size_t i = 0; i < samples.size(); ++i) {
      const Sample& s = samples[i];
      const double rate = i == 0 ? 0
                                 : static_cast<double>(s.answered - samples[i - 1].answered) /
                                       std::max(0.001, s.t - samples[i - 1].t);
      tsv << s.t << '\t' << s.pss_mb << '\t' << s.rss_mb << '\t' << s.fds << '\t' << s.threads
          << '\t' << s.evaluators << '\t' << rate << '\n';
    }
    std::ofstream faults_tsv(out / "faults.tsv");
    for (const auto& [t, what] : faults) faults_tsv << t << "\t\"" << what << "\"\n";
  }
  std::ostringstream summary;
  summary << "soak of " << minutes << " min: " << all.size() << " jobs, " << completed
          << " completed, " << failed << " failed, " << unanswered << " unanswered, " << twice
          << " answered twice; " << faults.size() << " faults\n"
          << "memory at rest (Pss, lowest tenth of a window): " << early << " MB after warm-up, "
          << late << " MB at the end; open files at rest " << growths[1].early << " → "
          << growths[1].late << ", threads " << growths[2].early << " → " << growths[2].late
          << "; before the first fault " << (baseline ? baseline->fds : 0) << " files, "
          << (baseline ? baseline->threads : 0) << " threads, "
          << (baseline ? baseline->evaluators : 0) << " evaluators\n";
  for (const auto& [message, count] : messages)
    summary << "  failed " << count << "× " << message << "\n";
  for (const auto& problem : problems) summary << "PROBLEM: " << problem << "\n";
  summary << (problems.empty() ? "every check held\n" : "checks failed\n");
  std::ofstream(out / "summary.txt") << summary.str();
  std::cout << summary.str();

  if (!OnPath("gnuplot").empty()) {
    std::ofstream gp(out / "soak.gp");
    gp << "set terminal png size 1400,900\nset output 'soak.png'\nset multiplot layout 3,1\n"
       << "set xlabel 'seconds'\nset grid\n";
    // Each fault a vertical line on every graph.
    for (const auto& [t, what] : faults)
      gp << "set arrow from " << t << ", graph 0 to " << t << ", graph 1 nohead lc rgb 'red'\n";
    gp << "plot 'samples.tsv' using 1:2 with lines title 'Pss MB', '' using 1:3 with lines "
          "title 'Rss MB'\n"
       << "plot 'samples.tsv' using 1:7 with lines title 'answered jobs/s'\n"
       << "plot 'samples.tsv' using 1:4 with lines title 'open files', '' using 1:5 with lines "
          "title 'threads', '' using 1:6 with lines title 'evaluators'\nunset multiplot\n";
    gp.close();
    std::string plot = "cd '" + out.string() + "' && gnuplot soak.gp";
    if (std::system(plot.c_str()) != 0) std::cerr << "gnuplot failed\n";
  }
  return problems.empty() ? 0 : 1;
}
