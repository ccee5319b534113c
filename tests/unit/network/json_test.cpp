/*
 * Checks the JSON writer from the bottom up: first the escaping of one string, then a whole
 * interface listing that relies on it. Strings are compared byte for byte, so a different but
 * equally valid JSON spelling fails too.
 */
#include "network/json.h"

#include <gtest/gtest.h>

namespace dorn::network {
namespace {

TEST(Json, StringEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"eth0", R"("eth0")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0b\x0c\x1f", 6), R"("\u0000\u0001\u0008\u000b\u000c\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\x7f/'", "\"\x7f/'\""},
      {"Ethernet \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"Ethernet \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa", "\"\\u2028|\\u2029|\xe2\x80\xaa\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      // Each byte outside valid UTF-8 becomes one replacement.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},              // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80" "A", R"("\ufffdA")"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Json, Listing) {
  EXPECT_EQ(encode_json(std::nullopt), "null");
  // An empty hardware address keeps its key with an empty string; the absent list above is null
  // instead.
  Interfaces list = std::vector<INTERFACE>{{"eth0", "10.0.0.1", "02:00:00:00:00:01"}, {"t&n", "10.0.0.2", ""}};
  EXPECT_EQ(encode_json(list),
            R"([{"name":"eth0","ipAddress":"10.0.0.1","macAddress":"02:00:00:00:00:01"},)"
            R"({"name":"t\u0026n","ipAddress":"10.0.0.2","macAddress":""}])");
}

}  // namespace
}  // namespace dorn::network
