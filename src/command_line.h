// What dornd does with its arguments. "--version" and "--help" answer on
// standard output and end the process before anything is bound or logged;
// every other argument is ignored and the daemon serves.
#pragma once

#include <optional>
#include <string_view>

namespace dorn {

struct BuildStamps {
  std::string_view version;
  std::string_view time;
};

// The exit status when an argument asked for an answer instead of the
// daemon (the answer already printed); nothing when the daemon is to serve.
// The first of "--version" and "--help" among the arguments wins.
std::optional<int> answer_command_line(int argc, char** argv, BuildStamps stamps);

}  // namespace dorn
