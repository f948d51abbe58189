#include "service/util/parking/parking.h"

namespace service::parking {
namespace {

// The calling thread's listener, and whether it is parked now.
thread_local Listener* current = nullptr;
thread_local bool parked = false;

}  // namespace

Listening::Listening(Listener& listener) : outer_(current) { current = &listener; }

Listening::~Listening() { current = outer_; }

Parked::Parked() : listener_(parked ? nullptr : current) {
  if (listener_ == nullptr) return;
  parked = true;
  listener_->Parked();
}

Parked::~Parked() {
  if (listener_ == nullptr) return;
  parked = false;
  listener_->Resumed();
}

}  // namespace service::parking
