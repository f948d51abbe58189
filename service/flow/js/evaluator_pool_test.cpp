// The evaluator pool's share of slow turns per project, without evaluator processes: turns are
// handed out empty (their caller would start the evaluator) and given back empty.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "service/flow/js/evaluator_pool.h"

namespace service::flow::js {
namespace {

using namespace std::chrono_literals;

auto Soon() { return EvaluatorPool::Clock::now() + 100ms; }

void ExpectHeldBack(const errors::Result<EvaluatorPool::Turn>& turn) {
  ASSERT_FALSE(turn) << "a turn was handed out beside the project's share";
  EXPECT_EQ(turn.error().Message(), EvaluatorPool::kShareTimedOut);
}

TEST(EvaluatorPoolTest, AProjectWithASlowScriptGetsOneTurnAtATimeOthersAreFree) {
  EvaluatorPool pool({.most = 4, .warm = 4, .slow_per_tenant = 1});
  auto first = pool.Take("a", Soon());
  ASSERT_TRUE(first);
  // Until a script of it is seen to be slow, a project's scripts run side by side.
  auto beside = pool.Take("a", Soon());
  ASSERT_TRUE(beside);
  pool.Give(std::move(*beside));

  pool.Slow(*first);
  ExpectHeldBack(pool.Take("a", Soon()));
  auto other = pool.Take("b", Soon());
  ASSERT_TRUE(other) << "another project waited for a's slow script";
  pool.Give(std::move(*other));
  pool.Give(std::move(*first));

  // After it, every turn of the project counts, however quick: the next script may be slow too
  // and would run (and grow its evaluator) before it is seen to be.
  auto one = pool.Take("a", Soon());
  ASSERT_TRUE(one);
  ExpectHeldBack(pool.Take("a", Soon()));
  pool.Give(std::move(*one));
  auto next = pool.Take("a", Soon());
  ASSERT_TRUE(next);
  pool.Give(std::move(*next));
}

TEST(EvaluatorPoolTest, SuspicionEndsAfterItsTime) {
  EvaluatorPool pool({.most = 4, .warm = 4, .slow_per_tenant = 1, .suspect_for = 200ms});
  auto slow = pool.Take("a", Soon());
  ASSERT_TRUE(slow);
  pool.Slow(*slow);
  pool.Give(std::move(*slow));
  std::this_thread::sleep_for(250ms);
  auto one = pool.Take("a", Soon());
  auto two = pool.Take("a", Soon());
  ASSERT_TRUE(one);
  ASSERT_TRUE(two) << "the project was still held to one turn";
  pool.Give(std::move(*one));
  pool.Give(std::move(*two));
}

TEST(EvaluatorPoolTest, AProjectWithALongTurnLeavesTheLastEvaluatorToOthers) {
  EvaluatorPool pool(
      {.most = 2, .warm = 2, .slow_per_tenant = 1, .keep_last_after = 20ms, .asking_for = 60s});
  auto first = pool.Take("a", Soon());
  ASSERT_TRUE(first);
  // A young turn may be a quick script: the project's next one runs beside it.
  auto beside = pool.Take("a", Soon());
  ASSERT_TRUE(beside);
  pool.Give(std::move(*beside));
  // Alone, the project keeps every evaluator however long its turn.
  std::this_thread::sleep_for(50ms);
  auto alone = pool.Take("a", Soon());
  ASSERT_TRUE(alone) << "a project alone was held back";
  pool.Give(std::move(*alone));

  // Once another project asks for turns, the last evaluator is left to it.
  auto asking = pool.Take("b", Soon());
  ASSERT_TRUE(asking);
  pool.Give(std::move(*asking));
  ExpectHeldBack(pool.Take("a", Soon()));
  auto other = pool.Take("b", Soon());
  ASSERT_TRUE(other) << "another project waited for a's long turn";
  pool.Give(std::move(*other));

  // Waiting for it, the project goes on once its long turn ends.
  std::thread end([&] {
    std::this_thread::sleep_for(50ms);
    pool.Give(std::move(*first));
  });
  auto next = pool.Take("a", EvaluatorPool::Clock::now() + 10s);
  end.join();
  ASSERT_TRUE(next) << "the project still waited once its long turn had ended";
  pool.Give(std::move(*next));
}

}  // namespace
}  // namespace service::flow::js
