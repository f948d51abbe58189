// Connects to the MQTT broker at argv[1]:argv[2] through NewMQ, prints "ready" and waits: the
// connector's lost-connection handler is expected to end the process once the broker goes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "service/init/mq/mq.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
    return 2;
  }
  service::config::MQTT section;
  section.Host = argv[1];
  section.Port = std::atoi(argv[2]);
  auto connector = service::mq::NewMQ({}, section, {});
  if (!connector) {
    std::fprintf(stderr, "%s\n", connector.error().Message().c_str());
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 3;
}
