#include "service/util/parking/parking.h"

#include <gtest/gtest.h>

#include <thread>

namespace service::parking {
namespace {

struct Counting : Listener {
  int parked = 0, resumed = 0;
  void Parked() override { ++parked; }
  void Resumed() override { ++resumed; }
};

TEST(ParkingTest, ScopesReachTheThreadsListenerOnce) {
  Counting listener;
  {
    Parked without;  // no listener yet: nothing happens
  }
  {
    Listening listening(listener);
    {
      Parked outer;
      Parked inner;  // already parked
      EXPECT_EQ(listener.parked, 1);
      std::thread other([] { Parked elsewhere; });  // another thread has no listener
      other.join();
    }
    EXPECT_EQ(listener.resumed, 1);
  }
  Parked after;  // the listener is gone
  EXPECT_EQ(listener.parked, 1);
}

}  // namespace
}  // namespace service::parking
