/*
 * Formats HTTP dates in UTC and keeps the current second's text per thread, so that
 * imf_fixdate_now calls imf_fixdate only when the second has changed.
 */
#include "platform/http/date.h"

#include <chrono>

#include <fmt/format.h>

namespace dorn::http {

std::string imf_fixdate(std::time_t when) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&when, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The view points into this thread's cached string, which a later call may overwrite; copy it to
// keep it or pass it to another thread.
std::string_view imf_fixdate_now() {
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cached_at) {
    cached = imf_fixdate(now);
    cached_at = now;
  }
  return cached;
}

}  // namespace dorn::http
