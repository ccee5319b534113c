/*
 * Checks that HeaderMap merges another map in order, and that storage reused on a thread brings no
 * old content along. The first test appends one map to another and looks at values and positions.
 * The second fills and drops maps, builds a fresh one through a table entry's make function, and
 * compares its whole content in iteration order.
 */
#include <gtest/gtest.h>

#include "platform/http/header_map.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dorn::http {
namespace {

using Values = std::vector<std::string>;

TEST(HeaderMapAppend, MovesFieldsBehindTheHeldValuesInOrder) {
  HeaderMap out;
  out.add("Vary", "Accept");
  HeaderMap in;
  in.add("set-cookie", "a=1");
  // Matches the held Vary despite its case, so it joins that entry and size() stays at two names.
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

// Fields that leave a map lend their storage to the next fields made on
// the thread: whatever the gone field held must not show in a new one.
TEST(HeaderMapReuse, NewFieldsCarryNothingOfGoneOnes) {
  // Too long for the inline buffer of common std::string implementations, so the dropped field
  // leaves heap storage behind.
  const std::string long_value(300, 'v');
  auto fill_and_drop = [&] {
    HeaderMap gone;
    gone.add("x-many", "1");
    gone.add("X-Many", "2");
    gone.add("X-Many", "3");
    gone.add("x-long-name-of-a-field-beyond-the-short-form", long_value);
    gone.add("Te", "trailers");
    gone.erase("te");
    HeaderMap donor;
    // X-Many is already held, so append merges the value: one more way for a field to leave its
    // map.
    donor.add("X-Many", "4");
    gone.append(std::move(donor));
  };
  struct Case {
    const char* name;
    std::function<void(HeaderMap&)> make;
    std::vector<std::pair<std::string, Values>> want;
  } cases[] = {
      {"add", [](HeaderMap& m) { m.add("content-type", "text/plain"); }, {{"Content-Type", {"text/plain"}}}},
      {"set", [](HeaderMap& m) { m.set("a", "1"); }, {{"A", {"1"}}}},
      {"set over several values",
       [](HeaderMap& m) {
         m.add("V", "1");
         m.add("V", "2");
         m.set("v", "3");
       },
       {{"V", {"3"}}}},
      {"erase keeps the others in order",
       [](HeaderMap& m) {
         m.add("A", "1");
         m.add("B", "2");
         m.add("C", "3");
         m.erase("b");
         m.add("D", "");
       },
       {{"A", {"1"}}, {"C", {"3"}}, {"D", {""}}}},
      {"cleared and filled again",
       [](HeaderMap& m) {
         m.add("A", "1");
         m.clear();
         m.reserve(4);
         // A name that is not a token is kept as written, without canonical case.
         m.add("not a token", "x");
       },
       {{"not a token", {"x"}}}},
  };
  for (const auto& c : cases) {
    // Runs before m exists, so that m's fields can be made from the storage just given up.
    for (int round = 0; round < 3; ++round) fill_and_drop();
    HeaderMap m;
    c.make(m);
    std::vector<std::pair<std::string, Values>> got;
    for (const auto& f : m) got.emplace_back(f.name, f.values);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace dorn::http
