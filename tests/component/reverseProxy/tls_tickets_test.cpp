// Rotation and lifetime of the session ticket keys, on a given clock.
#include <gtest/gtest.h>

#include "reverseProxy/tls_tickets.h"

namespace dorn::test {
namespace {

using reverseProxy::TicketKeys;
using std::chrono::hours;

TEST(TicketKeys, NewKeyDailyEachAcceptedForSevenDays) {
  const auto t0 = TicketKeys::Clock::now();
  TicketKeys keys(t0);
  auto first = keys.current(t0);
  EXPECT_EQ(keys.current(t0 + hours(23)).name, first.name);
  bool newest = false;
  ASSERT_TRUE(keys.find(first.name.data(), newest, t0 + hours(23)));
  EXPECT_TRUE(newest);

  auto second = keys.current(t0 + hours(24));
  EXPECT_NE(second.name, first.name);

  struct Case {
    const TicketKeys::Key* key;
    hours at;
    bool accepted;
    bool newest;
  } cases[] = {
      {&first, hours(24), true, false},  // accepted, to be replaced by a fresh ticket
      {&first, hours(24 * 7 - 1), true, false},
      {&second, hours(24 * 7), true, true},
      {&first, hours(24 * 7), false, false},
      {&second, hours(24 * 8 - 1), true, true},
  };
  for (const auto& c : cases) {
    newest = false;
    auto found = keys.find(c.key->name.data(), newest, t0 + c.at);
    EXPECT_EQ(found.has_value(), c.accepted) << c.at.count() << "h";
    if (found && c.accepted) {
      EXPECT_EQ(newest, c.newest) << c.at.count() << "h";
      EXPECT_EQ(found->aes, c.key->aes);
    }
  }

  // Unused for more than a week, the only key is no longer accepted, and
  // the next ticket gets a new one.
  EXPECT_FALSE(keys.find(second.name.data(), newest, t0 + hours(24 * 9)));
  EXPECT_NE(keys.current(t0 + hours(24 * 9)).name, second.name);
  unsigned char unknown[16] = {};
  EXPECT_FALSE(keys.find(unknown, newest, t0 + hours(24 * 9)));
}

}  // namespace
}  // namespace dorn::test
