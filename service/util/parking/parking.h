// Work that waits on something slow says so, so that the pool running it can lend its queue
// another thread and stop counting the work against what it fetches.
//
// A job worker's handler thread installs a `Listener` for the run of each job (`Listening`).
// Code deep inside the job that knows it will wait long (a script past its quick phase, an
// evaluation held back behind its project's slow ones) opens a `Parked` scope on the same thread;
// the listener hears `Parked` when the scope opens and `Resumed` when it closes. Without a
// listener (tools, tests) a scope does nothing.
//
// Thread-safety: the listener belongs to the thread that installed it and is called on that
// thread only; a listener that shares state with other threads guards that state itself.
#pragma once

namespace service::parking {

class Listener {
 public:
  virtual ~Listener() = default;
  virtual void Parked() = 0;
  virtual void Resumed() = 0;
};

// Installs `listener` for the calling thread while alive; scopes nest (the innermost listens).
// The listener must outlive the scope.
class Listening {
 public:
  explicit Listening(Listener& listener);
  ~Listening();
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

 private:
  Listener* outer_;
};

// While alive, the calling thread counts as parked with its listener, if it has one. Nested
// scopes park once.
class Parked {
 public:
  Parked();
  ~Parked();
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

 private:
  Listener* listener_;
};

}  // namespace service::parking
