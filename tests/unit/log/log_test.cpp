#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/quote.h"

namespace {

// tm counts years from 1900 and months from 0; tm_isdst = -1 leaves it to mktime to settle
// daylight saving time.
std::time_t local_time(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d;
  tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s, tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(LogLine, Shape) {
  const std::time_t t = local_time(2024, 3, 7, 9, 5, 31);
  struct Case {
    std::string_view message, want;
  } cases[] = {
      {"start grpc server", "2024/03/07 09:05:31 start grpc server\n"},
      {"", "2024/03/07 09:05:31 \n"},
      {"ends with break\n", "2024/03/07 09:05:31 ends with break\n"},
      {"two\nlines", "2024/03/07 09:05:31 two\nlines\n"},
      {"value\n\n", "2024/03/07 09:05:31 value\n\n"},  // log a line of "value\n"
  };
  for (const auto& c : cases) EXPECT_EQ(dorn::log::format_line(t, c.message), c.want) << c.message;
  // Each line is stamped with its own second, whichever line came before it.
  const std::pair<std::time_t, std::string_view> times[] = {
      {t + 1, "2024/03/07 09:05:32 x\n"}, {t + 86400, "2024/03/08 09:05:31 x\n"}, {t, "2024/03/07 09:05:31 x\n"}};
  for (const auto& [when, want] : times) EXPECT_EQ(dorn::log::format_line(when, "x"), want);
}

TEST(Quote, Escapes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {"websocket", R"("websocket")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"web\tsocket", R"("web\tsocket")"},
      {"\a\b\f\n\r\v", R"("\a\b\f\n\r\v")"},
      {std::string_view("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},  // printable non-ASCII kept
      {"\xff\xfe", R"("\xff\xfe")"},            // not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(dorn::log::quote(c.in), c.want) << c.in;
}

TEST(Escape, OnlyWhatCouldBreakOrForgeALine) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"192.168.1.10", "192.168.1.10"},
      {"a\"b\\c 'd'", "a\"b\\c 'd'"},  // quotes and backslashes stay
      {"a\nFAKE 2026/01/01 00:00:00 injected line", R"(a\nFAKE 2026/01/01 00:00:00 injected line)"},
      {"\r\n\t\a\b\f\v", R"(\r\n\t\a\b\f\v)"},
      {std::string_view("x\x00y\x1b[2J\x7f", 8), R"(x\x00y\x1b[2J\x7f)"},
      {"h\xc3\xa9llo \xe6\x97\xa5\xf0\x9f\x98\x80", "h\xc3\xa9llo \xe6\x97\xa5\xf0\x9f\x98\x80"},  // UTF-8 kept
      {"\xff\xfe", R"(\xff\xfe)"},          // not UTF-8
      {"\xc3", R"(\xc3)"},                  // a sequence cut short
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},  // a surrogate
      {"\xc2\x85", R"(\u0085)"},            // C1 control (NEXT LINE)
      {"a\xe2\x80\xa8" "b", R"(a\u2028b)"},  // LINE SEPARATOR
      {"\xe2\x80\xae", R"(\u202e)"},        // a direction override
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dorn::log::escape(c.in), c.want) << c.in;
    EXPECT_EQ(fmt::format("[{}]", dorn::log::escaped(c.in)), "[" + std::string(c.want) + "]") << c.in;
  }
}

// Lines requested at once from many threads leave whole, one per write.
TEST(LogLine, ConcurrentLinesStayWhole) {
  std::string name = (std::filesystem::temp_directory_path() / "dorn-log-XXXXXX").string();
  char* path = name.data();
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Keeps the real stderr so that it can be restored once the threads have joined.
  int saved = dup(2);
  dup2(fd, 2);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) dorn::log::printf("thread {} line {} {}", t, i, std::string(300, 'x'));
      });
    for (auto& th : threads) th.join();
  }
  dup2(saved, 2);
  close(saved);
  FILE* f = fdopen(fd, "r");
  // Descriptor 2 shared its file offset with fd, so reading would otherwise begin at the end.
  rewind(f);
  char buf[1024];
  int lines = 0;
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+ x{300}\n)");
  while (fgets(buf, sizeof buf, f)) {
    ASSERT_TRUE(std::regex_match(buf, shape)) << buf;
    ++lines;
  }
  fclose(f);
  unlink(path);
  // The pattern catches mixed lines, this count of 1600 catches lost ones.
  EXPECT_EQ(lines, 8 * 200);
}

}  // namespace
