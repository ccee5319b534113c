#include "log/log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace dorn::log {
namespace {

std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

// Writes all of text to fd, giving up silently on the first failure
// (no standard error, a closed pipe, a full disk).
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
#ifdef _WIN32
    int n = ::_write(fd, text.data(), static_cast<unsigned>(text.size()));
#else
    ssize_t n = ::write(fd, text.data(), text.size());
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The stamp of a line, "YYYY/MM/DD HH:MM:SS ", for one second. Its text
// changes once a second, so each thread keeps the last one it made: a line
// costs no time conversion and no formatting of the stamp.
class Stamp {
 public:
  std::string_view text(std::time_t when) {
    if (when != when_ || size_ == 0) {
      std::tm tm{};
#ifdef _WIN32
      localtime_s(&tm, &when);
#else
      localtime_r(&when, &tm);
#endif
      const auto r = fmt::format_to_n(text_.data(), text_.size(), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ",
                                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      size_ = std::min(r.size, text_.size());
      when_ = when;
    }
    return {text_.data(), size_};
  }

 private:
  std::time_t when_ = 0;
  std::size_t size_ = 0;
  // Room for any year an int holds.
  std::array<char, 48> text_{};
};

template <class Out>
void append_line(Out& out, std::time_t when, std::string_view message) {
  thread_local Stamp stamp;
  const std::string_view prefix = stamp.text(when);
  out.append(prefix.data(), prefix.data() + prefix.size());
  out.append(message.data(), message.data() + message.size());
  if (message.empty() || message.back() != '\n') out.push_back('\n');
}

void emit(std::string_view message) {
  // Built on the stack: a line of ordinary length costs no allocation.
  fmt::memory_buffer text;
  append_line(text, std::time(nullptr), message);
  std::lock_guard lock(write_mutex());
  write_all(2, std::string_view(text.data(), text.size()));
}

}  // namespace

std::string format_line(std::time_t when, std::string_view message) {
  fmt::memory_buffer text;
  append_line(text, when, message);
  return fmt::to_string(text);
}

void line(std::string_view value) {
  std::string message(value);
  message.push_back('\n');
  emit(message);
}

void write(std::string_view message) { emit(message); }

void fatal(std::string_view message) {
  emit(message);
  // The line is out; end at once without running destructors under the
  // threads that are still serving.
  std::_Exit(1);
}

void to_stdout(std::string_view text) {
  std::lock_guard lock(write_mutex());
  write_all(1, text);
}

}  // namespace dorn::log
