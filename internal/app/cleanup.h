// Clean-up actions and the stack that composes them.
//
// A clean-up action releases what a constructor opened; an empty action does nothing. The stack
// collects the actions of the products made so far: on a failure it runs them at once in reverse
// order of making, on success it turns into one action that does the same later. A stack belongs to
// the one thread that builds the object graph.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace app {

using Cleanup = std::function<void()>;

// Runs `cleanup` when it is set.
inline void RunCleanup(const Cleanup& cleanup) {
  if (cleanup) cleanup();
}

class CleanupStack {
 public:
  // Records the clean-up of the product just made.
  void Push(Cleanup cleanup) { actions_.push_back(std::move(cleanup)); }

  // Runs every recorded action, the last one first, and forgets them.
  void Unwind() {
    while (!actions_.empty()) {
      Cleanup action = std::move(actions_.back());
      actions_.pop_back();
      RunCleanup(action);
    }
  }

  // One action that unwinds the recorded ones when run; the stack is left empty.
  Cleanup Release() {
    return [actions = std::exchange(actions_, {})]() mutable {
      CleanupStack stack;
      stack.actions_ = std::move(actions);
      stack.Unwind();
    };
  }

 private:
  std::vector<Cleanup> actions_;
};

}  // namespace app
