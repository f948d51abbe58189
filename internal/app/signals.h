// The signal queue of the main thread: hang-up, interrupt, terminate and quit, held in a queue
// with room for one signal.
//
// Subscribing blocks the four signals in the calling thread, so that every thread created after
// it inherits the block and none of them ends the process by default any more; a collector
// thread takes them with sigwait and offers each to the queue without blocking: while the queue
// holds an untaken signal, further signals are dropped. Subscribe on the main thread before any
// other thread starts. The queue is process-wide and lives until the process ends.
#pragma once

#include <string>

namespace app {

class SignalQueue {
 public:
  // Subscribes the process (once; later calls return the same queue).
  static SignalQueue& Subscribe();

  // Blocks until a signal is queued and takes it.
  int Wait();

  // Offers `signal` to the queue; dropped when the queue is full. Used by the collector.
  void Offer(int signal);

 private:
  SignalQueue() = default;
  struct State;
  State* state_ = nullptr;
};

// The signal's name as operators know it from the platform's logs: "hangup", "interrupt",
// "terminated", "quit"; "signal N" for others.
std::string SignalName(int signal);

}  // namespace app
