#include "download/gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace ravelkin {
namespace {

using namespace std::chrono_literals;

// The gate's own record says when it let each request go: the spacing is checked there, where it
// is decided, rather than at a server whose clock sees thread scheduling as well.
TEST(Gate, BoundsRequestsInFlightAndSpacesTheirStarts) {
  RequestGate gate({.limit = 3, .pause = 20ms});
  std::atomic<int> inFlight{0}, most{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto pass = gate.enter({});
        ASSERT_TRUE(pass);
        const int now = ++inFlight;
        int seen = most;
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(5ms);
        --inFlight;
        pass->accepted();
      }
    });
  }
  threads.clear();
  EXPECT_LE(most, 3);
  const auto starts = gate.starts();
  ASSERT_EQ(starts.size(), 24u);
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 20ms) << i;
}

TEST(Gate, RefusalsSlowThePaceWhichRecoversOnlyToAboveTheRefusedPace) {
  RequestGate gate({.pause = 1ms, .slowest = 16ms, .memory = 10min, .recovery = 0.5});
  gate.enter({})->refused();
  EXPECT_EQ(gate.pause(), 2ms);
  for (int i = 0; i < 10; ++i) gate.enter({})->refused();
  EXPECT_EQ(gate.pause(), 16ms);  // doubled each time, up to the slowest pace
  for (int i = 0; i < 30; ++i) gate.enter({})->accepted();
  // Every pace up to 16 ms drew a refusal within memory: the pace stays above the slowest of them.
  EXPECT_EQ(gate.pause(), 16ms);
  EXPECT_EQ(gate.refusals(), 11);
}

TEST(Gate, ARefusedPaceIsForgottenAfterItsMemory) {
  RequestGate gate({.pause = 1ms, .slowest = 16ms, .memory = 1ms, .recovery = 0.5});
  gate.enter({})->refused();
  gate.enter({})->refused();
  EXPECT_EQ(gate.pause(), 4ms);
  std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 10; ++i) gate.enter({})->accepted();
  EXPECT_EQ(gate.pause(), 1ms);  // never faster than the fixed pause
}

TEST(Gate, AStopEndsTheWaitAndFreesNothingItDidNotTake) {
  RequestGate gate({.limit = 1, .pause = 1h});
  auto first = gate.enter({});
  ASSERT_TRUE(first);
  std::stop_source stop;
  std::jthread waiter([&] { EXPECT_FALSE(gate.enter(stop.get_token())); });
  std::this_thread::sleep_for(10ms);
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(gate.inFlight(), 1);
  first.reset();
  EXPECT_EQ(gate.inFlight(), 0);
}

}  // namespace
}  // namespace ravelkin
