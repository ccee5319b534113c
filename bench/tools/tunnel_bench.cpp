// WebSocket-style tunnel transfer for the benchmark.
//
//   tunnel_bench serve PORT
//       back-end on 127.0.0.1:PORT: answers "GET /tunnel?bytes=N" with 101,
//       then sends N bytes and receives N bytes at the same time, and closes
//       only once the client has closed (a tunnel ends as soon as either side
//       closes, so the back-end must never close first).
//   tunnel_bench run PORT BYTES
//       client: asks for the switch through 127.0.0.1:PORT, then sends and
//       receives BYTES each way at the same time and prints the throughput.
//
// Every byte carries a position pattern that the receiver compares, so a relay
// that loses, repeats or reorders bytes shows up as a failure, not as speed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kPeriod = 251;  // prime, so chunk boundaries never line up with it

const std::vector<char>& pattern() {
  static const std::vector<char> p = [] {
    std::vector<char> v(kChunk + kPeriod);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>(i % kPeriod);
    return v;
  }();
  return p;
}

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool send_stream(int fd, std::size_t total) {
  const auto& p = pattern();
  for (std::size_t sent = 0; sent < total;) {
    std::size_t n = std::min(kChunk, total - sent);
    if (!send_all(fd, p.data() + sent % kPeriod, n)) return false;
    sent += n;
  }
  return true;
}

// Receives `total` bytes of which `already` arrived with the answer head.
bool receive_stream(int fd, std::size_t total, std::string_view already, std::string& error) {
  const auto& p = pattern();
  std::size_t got = 0;
  auto check = [&](const char* data, std::size_t n) {
    if (got + n > total || std::memcmp(data, p.data() + got % kPeriod, n) != 0) {
      error = "stream corrupted near byte " + std::to_string(got);
      return false;
    }
    got += n;
    return true;
  };
  if (!already.empty() && !check(already.data(), already.size())) return false;
  std::vector<char> buf(kChunk);
  while (got < total) {
    ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), total - got), 0);
    if (r <= 0) {
      error = "stream ended after " + std::to_string(got) + " of " + std::to_string(total) + " bytes";
      return false;
    }
    if (!check(buf.data(), static_cast<std::size_t>(r))) return false;
  }
  return true;
}

// Reads up to the end of an HTTP head; returns the head and leaves what
// followed it in `rest`.
bool read_head(int fd, std::string& head, std::string& rest) {
  char buf[4096];
  std::string data;
  while (data.size() < 65536) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return false;
    data.append(buf, static_cast<std::size_t>(r));
    if (auto end = data.find("\r\n\r\n"); end != std::string::npos) {
      head = data.substr(0, end + 4);
      rest = data.substr(end + 4);
      return true;
    }
  }
  return false;
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void serve_one(int fd) {
  set_timeouts(fd, 120);
  std::string head, rest;
  if (!read_head(fd, head, rest)) return (void)::close(fd);
  auto pos = head.find("/tunnel?bytes=");
  if (pos == std::string::npos || head.find("\r\n") < pos) {
    const char* no = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    send_all(fd, no, std::strlen(no));
    return (void)::close(fd);
  }
  std::size_t total = std::strtoull(head.c_str() + pos + 14, nullptr, 10);
  // The client always sends the RFC 6455 sample key; this is its accept value.
  const char* yes =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  if (!send_all(fd, yes, std::strlen(yes))) return (void)::close(fd);
  std::thread sender([fd, total] { send_stream(fd, total); });
  std::string error;
  if (!receive_stream(fd, total, rest, error)) std::fprintf(stderr, "tunnel_bench serve: %s\n", error.c_str());
  sender.join();
  char c;
  while (::recv(fd, &c, 1, 0) > 0) {
  }
  ::close(fd);
}

int serve(int port) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 128) != 0) {
    std::perror("tunnel_bench serve");
    return 1;
  }
  for (;;) {
    int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve_one, fd).detach();
  }
}

int run(int port, std::size_t total) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  set_timeouts(fd, 30);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("tunnel_bench run: connect");
    return 1;
  }
  std::string request = "GET /tunnel?bytes=" + std::to_string(total) +
                        " HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string head, rest;
  if (!send_all(fd, request.data(), request.size()) || !read_head(fd, head, rest)) {
    std::fprintf(stderr, "tunnel_bench run: no answer to the upgrade\n");
    return 1;
  }
  if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
    std::fprintf(stderr, "tunnel_bench run: answer %s\n", head.substr(0, head.find('\r')).c_str());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  bool sent = false;
  std::thread sender([&] { sent = send_stream(fd, total); });
  std::string error;
  bool received = receive_stream(fd, total, rest, error);
  sender.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  if (!received || !sent) {
    std::fprintf(stderr, "tunnel_bench run: %s\n", received ? "send failed" : error.c_str());
    return 1;
  }
  std::printf("bytes_each_way=%zu seconds=%.6f mbps=%.1f\n", total, seconds, 2.0 * total / seconds / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(std::atoi(argv[2]));
  if (argc == 4 && std::strcmp(argv[1], "run") == 0)
    return run(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10));
  std::fprintf(stderr, "usage: %s serve PORT | run PORT BYTES\n", argv[0]);
  return 2;
}
