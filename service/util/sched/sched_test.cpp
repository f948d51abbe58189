/*
 * Makes the class change on a short-lived thread, so the test runner's own thread keeps its
 * policy, then compares the policy there, in a thread started from it, and in the runner.
 */
#include "service/util/sched/sched.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace service::util::sched {
namespace {

TEST(SchedTest, TheCallingThreadAndTheThreadsItStartsRunAsBatch) {
  const int before = ::sched_getscheduler(0);
  std::thread([] {
    ASSERT_TRUE(JoinBatchClass());
    EXPECT_EQ(::sched_getscheduler(0), SCHED_BATCH);
    int child_policy = -1;
    std::thread([&] { child_policy = ::sched_getscheduler(0); }).join();
    EXPECT_EQ(child_policy, SCHED_BATCH);
  }).join();
  EXPECT_EQ(::sched_getscheduler(0), before) << "only the calling thread changes";
}

}  // namespace
}  // namespace service::util::sched
