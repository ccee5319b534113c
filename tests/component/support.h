// Pieces the component fixtures share: waiting for a condition, a
// temporary folder, files, running a command, and capturing the log
// (standard error) and splitting it into its lines.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dorn::test {

// A TCP socket bound to a free loopback port, which goes to port; with
// reuse, bound with SO_REUSEADDR as the daemon's listeners bind.
inline int bind_loopback(std::uint16_t& port, bool reuse = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Polls pred every 2 ms for up to `limit`; true once it holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A fresh folder under the temporary directory, removed with everything
// in it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dorn-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path / name).string(); }
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs a shell command with standard input from /dev/null unless the
// command says otherwise.
inline CommandResult run(const std::string& command) {
  CommandResult r;
  FILE* p = popen(("(" + command + ") 2>&1 </dev/null").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Sends standard error (the log) to an unnamed file while it lives, or
// until restore(); what was written stays readable after restore().
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(2);
    std::string tmpl = (std::filesystem::temp_directory_path() / "dorn-stderr-XXXXXX").string();
    fd_ = mkstemp(tmpl.data());
    unlink(tmpl.c_str());
    // Every line lands at the end, whatever offset text() reads from.
    fcntl(fd_, F_SETFL, O_APPEND);
    dup2(fd_, 2);
  }
  ~StderrCapture() {
    restore();
    ::close(fd_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // How often needle occurs in what was written.
  int count(std::string_view needle) const {
    auto t = text();
    int c = 0;
    for (auto p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++c;
    return c;
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
  int fd_ = -1;
};

// The messages of captured log lines, behind their stamps; a line without
// a stamp in front comes back whole after "NO STAMP: ", so that it shows up
// in any comparison.
inline std::vector<std::string> log_messages(const std::string& log) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    std::smatch m;
    out.push_back(std::regex_search(line, m, stamp) ? m.suffix().str() : "NO STAMP: " + line);
    at = end + 1;
  }
  return out;
}

}  // namespace dorn::test
