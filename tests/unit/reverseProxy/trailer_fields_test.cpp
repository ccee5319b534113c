// The trailer rule the answer writers share: which fields follow the body,
// with which values.
#include <gtest/gtest.h>

#include "reverseProxy/trailer_fields.h"

namespace dorn::reverseProxy {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Repeated names become several values of one field, in the order given; the row with values "a"
// and "b" depends on it.
http::HeaderMap map_of(const Fields& fields) {
  http::HeaderMap m;
  for (const auto& [name, value] : fields) m.add(name, value);
  return m;
}

// Declared names come first, in declared order, and take their values from the trailer map before
// the header map: with "head" in one and "late" in the other, "late" is sent. Fields found in the
// trailer map without being declared follow.
TEST(TrailerFields, DeclaredValuesComeFromEitherMapAndNoNameComesTwice) {
  struct Case {
    const char* name;
    const char* declared;  // the "Trailer" field's value
    Fields header;
    Fields trailer;
    const char* sent;
  } cases[] = {
      {"declared, value in the header map", "X-Sum", {{"X-Sum", "1"}}, {}, "X-Sum: 1\n"},
      {"declared, value in the trailer map", "X-Sum", {}, {{"X-Sum", "2"}}, "X-Sum: 2\n"},
      {"declared, both maps: the trailer map's values", "X-Sum", {{"X-Sum", "head"}}, {{"X-Sum", "late"}},
       "X-Sum: late\n"},
      {"declared in other letter case", "x-sum", {}, {{"X-Sum", "2"}}, "X-Sum: 2\n"},
      {"undeclared, behind the declared ones", "X-Sum", {{"X-Sum", "1"}}, {{"X-Extra", "e"}},
       "X-Sum: 1\nX-Extra: e\n"},
      {"declared twice, sent once", "X-Sum, x-sum", {}, {{"X-Sum", "2"}}, "X-Sum: 2\n"},
      {"every value of a field", "X-Sum", {}, {{"X-Sum", "a"}, {"X-Sum", "b"}}, "X-Sum: a\nX-Sum: b\n"},
      {"declared without a value", "X-Sum, X-Count", {}, {{"X-Count", "2"}}, "X-Count: 2\n"},
      {"nothing declared: the header map is not read", "", {{"X-Sum", "1"}}, {{"X-Extra", "e"}}, "X-Extra: e\n"},
      {"the issue's answer", "X-Checksum, X-Count", {},
       {{"X-Checksum", "abc123"}, {"X-Count", "2"}, {"X-Extra", "e"}},
       "X-Checksum: abc123\nX-Count: 2\nX-Extra: e\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> values;
    // An empty text means no Trailer field at all, so the list stays empty instead of holding one
    // empty value.
    if (*c.declared) values.push_back(c.declared);
    std::string sent;
    // The callback gets a field's name with all its values; writing one line per value makes
    // order, repeats and omissions visible in a single string.
    for_each_trailer_field(trailer_names(&values), map_of(c.header), map_of(c.trailer),
                           [&](const std::string& name, const std::vector<std::string>& vs) {
                             for (const auto& v : vs) sent += name + ": " + v + "\n";
                           });
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

TEST(TrailerFields, NamesAreSplitTrimmedCanonicalAndKeptOnce) {
  // The first value yields X-Sum and X-Count, its empty elements being skipped. The second repeats
  // x-sum, which is dropped, and adds X-Extra, so names keep the order of their first appearance.
  // A null list counts as no names.
  std::vector<std::string> values = {" x-sum ,\tX-COUNT,, ", "x-sum, x-extra"};
  EXPECT_EQ(trailer_names(&values), (std::vector<std::string>{"X-Sum", "X-Count", "X-Extra"}));
  EXPECT_TRUE(trailer_names(nullptr).empty());
}

}  // namespace
}  // namespace dorn::reverseProxy
