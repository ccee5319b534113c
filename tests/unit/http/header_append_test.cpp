#include <gtest/gtest.h>

#include "platform/http/header_map.h"

namespace dorn::http {
namespace {

using Values = std::vector<std::string>;

TEST(HeaderMapAppend, MovesFieldsBehindTheHeldValuesInOrder) {
  HeaderMap out;
  out.add("Vary", "Accept");
  HeaderMap in;
  in.add("set-cookie", "a=1");
  in.add("vary", "Origin");
  in.add("Set-Cookie", "b=2");
  out.append(std::move(in));
  EXPECT_TRUE(in.empty());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out.values("Vary"), (Values{"Accept", "Origin"}));
  EXPECT_EQ(*out.values("Set-Cookie"), (Values{"a=1", "b=2"}));
  // The new field keeps its canonical name and comes after the held one.
  EXPECT_EQ(std::next(out.begin())->name, "Set-Cookie");
}

}  // namespace
}  // namespace dorn::http
