#include "internal/app/app.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "internal/app/config/config.h"
#include "internal/app/health.h"
#include "internal/app/injector.h"
#include "internal/app/providers.h"
#include "internal/app/readiness.h"
#include "internal/app/signals.h"
#include "service/flow/js/engine.h"
#include "service/logger/logger.h"

namespace app {

namespace logger = service::logger;
using service::errors::Fail;

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

service::errors::Result<Cleanup> Init(const service::context::Context& ctx,
                                      const std::vector<Option>& opts) {
  options o;
  for (const Option& opt : opts) opt(o);

  config::MustLoad(o.ConfigFile);
  config::PrintWithJSON();
  // Written before the logger is set up, so always to standard error as text at info level.
  logger::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}",
                                 config::C.RunMode, o.Version, ::getpid());

  auto logger_cleanup = InitLogger();
  if (!logger_cleanup) return Fail(logger_cleanup.error());

  // On a failure from here on the log file stays open until the process ends.
  auto wired = BuildInjector();
  if (!wired) return Fail(wired.error());

  auto drain = OpenJobWorker(*wired->injector);
  if (!drain) {
    RunCleanup(wired->cleanup);
    return Fail(drain.error());
  }
  // The evaluators warmed up meanwhile: the worker asked for jobs before they were ready.
  if (auto evaluators = service::flow::js::AwaitConfigured(); !evaluators) {
    RunCleanup(*drain);
    RunCleanup(wired->cleanup);
    return Fail(evaluators.error());
  }
  auto listener = OpenMetrics(ctx, *wired->injector);
  if (!listener) {
    RunCleanup(*drain);
    RunCleanup(wired->cleanup);
    return Fail(listener.error());
  }

  Cleanup readiness = NotifyReadiness(*wired->injector);

  // The graph lives in this action until the worker is drained and the connectors are closed:
  // worker, MQ and script threads reach its objects until then.
  return [ctx, readiness = std::move(readiness), listener = std::move(*listener),
          drain = std::move(*drain), graph = std::move(wired->injector),
          connectors = std::move(wired->cleanup), log_file = std::move(*logger_cleanup)]() mutable {
    RunCleanup(readiness);
    RunCleanup(listener);
    RunCleanup(drain);
    RunCleanup(connectors);
    graph.reset();
    logger::WithContext(ctx).Infof("服务退出");
    RunCleanup(log_file);
  };
}

service::errors::Error Run(const service::context::Context& ctx, const std::vector<Option>& opts) {
  // A peer closing a connection must not end the process; the write reports the error instead.
  ::signal(SIGPIPE, SIG_IGN);
  SignalQueue& signals = SignalQueue::Subscribe();

  auto cleanup = Init(ctx, opts);
  if (!cleanup) return cleanup.error();

  int status = 0;
  for (;;) {
    int signal = signals.Wait();
    logger::WithContext(ctx).Infof("接收到信号[{}]", SignalName(signal));
    if (signal != SIGHUP) break;
  }
  RunCleanup(*cleanup);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::fflush(nullptr);
  // Worker threads of the connectors may still be running: leave without static destructors.
  ::_exit(status);
}

}  // namespace app
