// The process-wide logger.
//
// Every line goes to standard error as one write: a local-time stamp
// "YYYY/MM/DD HH:MM:SS ", the message, and a line break unless the message
// already ends with one. Building and writing are serialised, so lines from
// different threads never interleave; the stamp is taken when the line is
// requested. A line that cannot be written is dropped.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <string_view>

namespace dorn::log {

// "log a line": the value's text followed by a line break, so a value that
// ends with a line break is followed by an empty line.
void line(std::string_view value);

// "log a formatted line": the filled-in format; a line break is added unless
// the message ends with one.
void write(std::string_view message);

template <class... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  // Formatted on the stack: a line of ordinary length costs no allocation.
  fmt::memory_buffer message;
  fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
  write(std::string_view(message.data(), message.size()));
}

// "log a fatal line": writes the line completely, then ends the process with
// exit status 1.
[[noreturn]] void fatal(std::string_view message);

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Builds a whole log line (stamp, message, closing line break) for the
// given time; exposed for tests.
std::string format_line(std::time_t when, std::string_view message);

// Writes text to standard output as is, ignoring failures (no stamp).
void to_stdout(std::string_view text);

}  // namespace dorn::log
