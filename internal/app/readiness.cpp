#include "internal/app/readiness.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace app {
namespace {

using namespace std::chrono_literals;

// How often the watch looks whether the worker is in touch yet.
constexpr auto kLookEvery = 20ms;

}  // namespace

Cleanup NotifyReadiness(const Injector& injector) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0' || !injector.HistoryDataBll) return Cleanup();
  // The watch co-owns the worker; it ends on its own once it has said "ready", or when stopped.
  std::shared_ptr<service::zeebe::JobWorker> worker = injector.HistoryDataBll->Worker();
  auto watch = std::make_shared<std::jthread>([worker](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (worker && worker->InContact()) {
        ::sd_notify(0, "READY=1\nSTATUS=在线: 已连接工作流网关");
        return;
      }
      std::this_thread::sleep_for(kLookEvery);
    }
  });
  return [watch] {
    watch->request_stop();
    if (watch->joinable()) watch->join();
    ::sd_notify(0, "STOPPING=1");
  };
}

}  // namespace app
