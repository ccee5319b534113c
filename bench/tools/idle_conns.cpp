// Opens COUNT keep-alive connections to 127.0.0.1:PORT, makes one GET PATH
// on each and reads its whole answer, then holds them all idle so that the
// server's memory per idle connection can be read from outside.
//
// usage: idle_conns PORT COUNT PATH
// Prints "ready opened=N" once every connection is idle; then each line
// "check" on standard input prints "alive=K" (connections the server has
// not closed). End of input, or 300 s, closes everything and exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool get_once(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string data;
  char buf[16384];
  std::size_t need = std::string::npos;
  while (need == std::string::npos || data.size() < need) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return false;
    data.append(buf, static_cast<std::size_t>(r));
    if (need == std::string::npos) {
      auto end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::string head = data.substr(0, end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto cl = head.find("\r\ncontent-length:");
      if (head.compare(0, 12, "http/1.1 200") != 0 || cl == std::string::npos) return false;
      need = end + 4 + std::strtoull(head.c_str() + cl + 17, nullptr, 10);
    }
  }
  return data.size() == need;
}

std::size_t alive(const std::vector<int>& fds) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN | POLLRDHUP, 0});
  ::poll(p.data(), p.size(), 0);
  std::size_t n = 0;
  for (auto& e : p) n += e.revents == 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT COUNT PATH\n", argv[0]);
    return 2;
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  const int port = std::atoi(argv[1]);
  const long count = std::strtol(argv[2], nullptr, 10);
  const std::string request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Bounded waits: a server that stops accepting ends the opening, not the run.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // also bounds connect()
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !get_once(fd, request)) {
      std::fprintf(stderr, "idle_conns: connection %ld failed: %s\n", i, std::strerror(errno));
      if (fd >= 0) ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  std::printf("ready opened=%zu\n", fds.size());
  std::fflush(stdout);

  pollfd in{0, POLLIN, 0};
  char line[64];
  while (::poll(&in, 1, 300000) > 0) {
    if (!std::fgets(line, sizeof line, stdin)) break;
    if (std::strncmp(line, "check", 5) == 0) {
      std::printf("alive=%zu\n", alive(fds));
      std::fflush(stdout);
    }
  }
  for (int fd : fds) ::close(fd);
}
