/*
 * Checks the small functions that read and write the text and byte pieces of a gRPC call, from the
 * method path and headers to the message prefix and status texts. The tests share no state and
 * need no connection. Paths and timeouts that cannot be parsed come back as an empty optional,
 * while status texts are compared character by character.
 */
#include <gtest/gtest.h>

#include "platform/rpc/wire.h"

namespace {

using namespace dorn::rpc;
using namespace std::chrono;

TEST(MethodPath, Split) {
  struct Case {
    std::string_view path;
    bool ok;
    std::string_view service, method;
  } cases[] = {
      {"/com.mavo.zq.dorn.Device/SendWOL", true, "com.mavo.zq.dorn.Device", "SendWOL"},
      {"com.mavo.zq.dorn.Device/SendWOL", true, "com.mavo.zq.dorn.Device", "SendWOL"},  // no leading "/"
      {"/a/b/c", true, "a/b", "c"},                                                       // cut at the last "/"
      {"//x", true, "", "x"},                                                              // only one "/" dropped
      {"/svc/", true, "svc", ""},
      {"/com.mavo.zq.dorn.Device", false, "", ""},
      {"/", false, "", ""},
      {"", false, "", ""},
  };
  // One leading "/" is dropped before the cut, and a "/" must still remain. "/svc/" becomes "svc/"
  // and passes with an empty method, but "/" becomes empty and is refused.
  for (const auto& c : cases) {
    const auto got = split_method_path(c.path);
    ASSERT_EQ(got.has_value(), c.ok) << c.path;
    if (!got) continue;
    EXPECT_EQ(got->service, c.service) << c.path;
    EXPECT_EQ(got->method, c.method) << c.path;
  }
}

// A value is one to eight digits and one unit letter, whose case matters: "2M" is two minutes,
// "20m" twenty milliseconds. 99999999H would be about 3.6e20 ns, more than the 9.2e18 that 64-bit
// nanoseconds hold, so the result is the maximum and not a wrapped number.
TEST(Timeout, Parse) {
  struct Case {
    std::string_view text;
    std::optional<nanoseconds> want;
  } cases[] = {
      {"1S", seconds(1)},
      {"20m", milliseconds(20)},
      {"7u", microseconds(7)},
      {"99999999n", nanoseconds(99999999)},
      {"2M", minutes(2)},
      {"3H", hours(3)},
      {"00000005S", seconds(5)},
      {"99999999H", nanoseconds::max()},  // beyond the clock: capped
      {"", std::nullopt},
      {"S", std::nullopt},
      {"5", std::nullopt},
      {"123456789S", std::nullopt},  // nine digits
      {"5s", std::nullopt},
      {"-5S", std::nullopt},
      {" 5S", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timeout(c.text), c.want) << c.text;
}

TEST(ContentType, GrpcOrNot) {
  for (auto yes : {"application/grpc", "application/grpc+proto", "application/grpc;charset=utf-8", "application/grpc+"})
    EXPECT_TRUE(is_grpc_content_type(yes)) << yes;
  // After "application/grpc" the text may only end or go on with "+" or ";", so
  // "application/grpcx" fails. Case and leading blanks are not forgiven.
  for (auto no : {"", "application/grpcx", "application/json", "Application/grpc", "application/grp", " application/grpc"})
    EXPECT_FALSE(is_grpc_content_type(no)) << no;
}

TEST(PercentEncoding, OnlyPrintableAsciiStays) {
  EXPECT_EQ(percent_encode("unknown service x.Y"), "unknown service x.Y");
  // The percent sign is printable but must be encoded too, or a decoder could not tell it from the
  // start of an escape.
  EXPECT_EQ(percent_encode("100% \"sure\" ~"), "100%25 \"sure\" ~");
  EXPECT_EQ(percent_encode("a\nb\x7f"), "a%0Ab%7F");
  EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");
  // The length is given because a view made from the literal alone would stop at the NUL and be
  // empty.
  EXPECT_EQ(percent_encode(std::string_view("\0", 1)), "%00");
}

TEST(Prefix, RoundTrip) {
  std::uint8_t p[5];
  // 4194305 is 0x00400001, and the four length bytes after the flag are big-endian, which gives 00
  // 40 00 01.
  write_prefix(p, 1, 4194305);
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[1], 0x00);
  EXPECT_EQ(p[2], 0x40);
  EXPECT_EQ(p[3], 0x00);
  EXPECT_EQ(p[4], 0x01);
  const auto r = read_prefix(p);
  EXPECT_EQ(r.flag, 1);
  EXPECT_EQ(r.length, 4194305u);
  // All bits set shows that the length is read as unsigned and that no high byte is sign-extended.
  const std::uint8_t big[5] = {0, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(read_prefix(big).length, 0xffffffffu);
}

TEST(StatusTexts, Exact) {
  // The name is quoted and escaped, so a quote or newline sent by the client cannot break up the
  // message.
  EXPECT_EQ(text::malformed_method_name("/a\"b\n"), R"(malformed method name: "/a\"b\n")");
  EXPECT_EQ(text::unknown_service("x.Device"), "unknown service x.Device");
  EXPECT_EQ(text::unknown_method("Scan", "com.mavo.zq.dorn.Device"),
            "unknown method Scan for service com.mavo.zq.dorn.Device");
  EXPECT_EQ(text::no_decompressor("gzip"), R"(grpc: Decompressor is not installed for grpc-encoding "gzip")");
  EXPECT_EQ(text::received_too_large(4194305, 4194304), "grpc: received message larger than max (4194305 vs. 4194304)");
  EXPECT_EQ(text::compressed_flag_with_identity(), "grpc: compressed flag set with identity or empty encoding");
  EXPECT_EQ(text::unexpected_payload_format(7), "grpc: received unexpected payload format 7");
  EXPECT_EQ(text::unmarshalling_error("bad"), "grpc: error unmarshalling request: bad");
  // 2147483648 is one more than a signed 32-bit integer holds, so the sizes must be passed in a
  // wider type.
  EXPECT_EQ(text::sending_too_large(2147483648, 2147483647),
            "grpc: trying to send message larger than max (2147483648 vs. 2147483647)");
}

}  // namespace
