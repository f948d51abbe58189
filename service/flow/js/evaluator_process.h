// One evaluator process: a child running cmd/quillet-evaluator with one V8 isolate, answering
// scripts over a socket pair. Settings scripts are written by other people: whatever they do to
// the interpreter (a full heap, an internal check failure, a native stack overflow) ends this
// child, never the service.
//
// The parent enforces the wall-clock limit itself (a child that does not answer in time is
// killed) and watches the child's resident memory while it waits. The child leaves its own
// process group (a terminal's interrupt goes to the service only) and ends when the service ends
// (the socket closes, or its parent changes).
//
// Owned by one pool slot; used by one thread at a time. The destructor closes the socket, waits a
// moment for the child to leave and kills and reaps it otherwise.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "service/flow/js/outcome.h"
#include "service/flow/js/wire.h"

namespace service::flow::js {

// The evaluator program: $QUILLET_EVALUATOR, else quillet-evaluator beside the running program,
// else in ../libexec/quillet from the program's directory (an installed layout). Nothing of the
// build tree is compiled in: test and bench programs name it through QUILLET_EVALUATOR. Error:
// none of them exists.
errors::Result<std::filesystem::path> EvaluatorProgram();

class EvaluatorProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts a child for `limits`; it is ready once AwaitReady succeeds.
  static errors::Result<std::unique_ptr<EvaluatorProcess>> Launch(
      const std::filesystem::path& program, const Limits& limits);
  ~EvaluatorProcess();
  EvaluatorProcess(const EvaluatorProcess&) = delete;
  EvaluatorProcess& operator=(const EvaluatorProcess&) = delete;

  // Waits for the child's ready answer. Error: the child failed to start (its reason) or did not
  // announce itself before `deadline`.
  errors::Result<void> AwaitReady(Clock::time_point deadline);

  // How a batch ended.
  enum class Status {
    kAnswered,  // every script was answered, or the answers end early as `answers` say
    kDied,      // the child ended (or grew past its memory bound) before its next answer
    kOverran,   // no next answer within the wall-clock limit; the child has been killed
  };
  // One script's answer.
  struct Answer {
    Outcome outcome;
    Path path = Path::kFresh;           // how the child ran the script
    wire::ContextsMade made;            // contexts the child made for it
    std::chrono::microseconds took{0};  // its time in the child
  };
  struct Reply {
    Status status = Status::kDied;
    // In order, for the first scripts: all of them when answered, unless a limit error or the
    // child's leaving ended the batch early; those answered before it died or overran otherwise.
    std::vector<Answer> answers;
    bool leaving = false;  // the child is ending: it must not be reused
    bool spent = false;    // leaving because of what it holds at rest (no script's fault)
  };

  // How the parent watches an evaluation while it waits. Alarms count from the request and again
  // from each answer: a script is judged on its own time, not its batch's (the child sends held
  // answers on before they are 2 ms old).
  struct Alarm {
    std::chrono::milliseconds after;  // still waiting this long: `run` runs (on the waiting thread)
    std::function<void()> run;
    bool again = false;  // may run again once an answer came; else once per batch
    // Counts the CPU time the child spent instead of the time waited: a quick script waiting for
    // a CPU on a busy machine is not a slow one. The clock's time where the child's is unreadable.
    bool on_cpu = false;
  };
  struct Watch {
    std::chrono::milliseconds answer_within{0};  // no next answer within it: the child is killed
    size_t max_rss_bytes = 0;  // the child's resident memory grows past it: killed
    std::vector<Alarm> alarms;
    std::function<void()> answered;  // runs after each answer but the last
  };

  // Sends a job's `scripts` of `tenant` in one request and waits for their answers as `watch`
  // says.
  Reply Evaluate(std::string_view tenant, const std::vector<std::string_view>& scripts,
                 const Watch& watch);

  // False once the child is known to have ended (its end of the socket is closed).
  bool Alive() const;

  pid_t Pid() const { return pid_; }

  // Resident bytes the child held at rest after its last answer beyond what it held before its
  // first evaluation: the room a script gets above its memory limit is measured from there.
  size_t RestingBytes() const { return resting_bytes_; }

 private:
  EvaluatorProcess(pid_t pid, int fd, size_t max_answer_bytes);
  void Kill();

  pid_t pid_;
  int fd_;
  size_t max_answer_bytes_;
  bool killed_ = false;
  size_t resting_bytes_ = 0;
};

// The resident memory of process `pid` in bytes (0 when it cannot be read).
size_t ResidentBytes(pid_t pid);

}  // namespace service::flow::js
