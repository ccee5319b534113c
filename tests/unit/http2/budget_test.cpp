// A connection's budget: its own limit, the process's ceiling, its floor,
// and the process total kept in steps.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>

#include "platform/http2/budget.h"

namespace {

using dorn::http2::ConnectionBudget;
using dorn::http2::process_ceiling;
using dorn::http2::process_held;

constexpr std::size_t MiB = 1024 * 1024;

TEST(ConnectionBudget, WithinItsLimitWhileTheProcessIsUnderItsCeilingElseWithinItsFloor) {
  ConnectionBudget c(32 * MiB, 4 * MiB);
  c.add(32 * MiB);
  EXPECT_TRUE(c.within());
  c.add(1);
  EXPECT_FALSE(c.within());
  c.remove(1);
  {
    // Others take the process past its ceiling: the connection is held to
    // its floor, and no more, until they let go.
    ConnectionBudget others(std::numeric_limits<std::size_t>::max(), 0);
    others.add(process_ceiling);
    EXPECT_FALSE(others.within());
    EXPECT_FALSE(c.within());
    c.remove(28 * MiB);
    EXPECT_TRUE(c.within());
    c.add(1);
    EXPECT_FALSE(c.within());
  }
  EXPECT_TRUE(c.within());
}

TEST(ConnectionBudget, TheProcessTotalMovesInStepsAndLosesAConnectionWithIt) {
  const std::size_t start = process_held();
  {
    ConnectionBudget c(32 * MiB, 0);
    c.add(64 * 1024 - 1);  // a small exchange writes nothing shared
    EXPECT_EQ(process_held(), start);
    c.add(1);
    EXPECT_EQ(process_held(), start + 64 * 1024);
    c.add(200 * 1024);
    EXPECT_EQ(process_held(), start + 256 * 1024);
    c.remove(100 * 1024);
    EXPECT_EQ(process_held(), start + 128 * 1024);
  }
  EXPECT_EQ(process_held(), start);
}

}  // namespace
