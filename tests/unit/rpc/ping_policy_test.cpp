#include <gtest/gtest.h>

#include <vector>

#include "platform/rpc/ping_policy.h"

namespace {

using dorn::rpc::PingPolicy;
using namespace std::chrono;

TEST(PingPolicy, StrikesByIntervalCallsAndAnswers) {
  // A step is a client PING at `at` (with calls open or not), or an answer
  // sent (`answer`). `ends` is the number of the PING (from 1) that ends
  // the connection, 0 for none.
  struct Step {
    minutes at;
    bool calls_open = false;
    bool answer = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int ends;
  } cases[] = {
      {"idle, once a minute: the fourth", {{0min}, {1min}, {2min}, {3min}, {4min}}, 4},
      {"idle, every two hours", {{0min}, {120min}, {240min}, {360min}, {480min}}, 0},
      {"calls open, every six minutes", {{0min, true}, {6min, true}, {12min, true}, {18min, true}}, 0},
      {"calls open, every four minutes", {{0min, true}, {4min, true}, {8min, true}, {12min, true}}, 4},
      {"an hour apart counts with calls open only", {{0min}, {60min, true}, {120min, true}, {180min}}, 0},
      {"an hour apart idle", {{0min, true}, {60min}, {120min}, {180min}}, 4},
      {"an answer clears the strikes",
       {{0min}, {1min}, {2min}, {2min, false, true}, {3min}, {4min}, {5min}, {6min}},
       7},
  };
  const auto start = PingPolicy::Clock::time_point{} + hours(1000);
  for (const auto& c : cases) {
    PingPolicy policy(minutes(5), hours(2));
    int ping = 0;
    int ended = 0;
    for (const Step& s : c.steps) {
      if (s.answer) {
        policy.on_answer_sent();
        continue;
      }
      ++ping;
      if (policy.on_ping(start + s.at, s.calls_open) && ended == 0) ended = ping;
    }
    EXPECT_EQ(ended, c.ends) << c.name;
  }
}

}  // namespace
