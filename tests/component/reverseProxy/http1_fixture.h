// A proxy listener on an ephemeral loopback port with a test handler in
// place of the forwarder, and a raw-socket client.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "component/support.h"
#include "reverseProxy/exchange.h"
#include "reverseProxy/listener.h"

namespace dorn::test {

using reverseProxy::AnswerWriter;
using reverseProxy::Request;

using HandlerFn = std::function<boost::asio::awaitable<void>(Request&, AnswerWriter&)>;

// The serving function of a test, handed over under a lock: tests replace
// it while the I/O threads run, also between two requests of one test. A
// request serves with the function in place when it reached the handler
// and holds that one until it is done, whatever the test sets meanwhile.
class SharedFn {
 public:
  SharedFn& operator=(HandlerFn f) {
    auto next = std::make_shared<const HandlerFn>(std::move(f));
    std::lock_guard lock(m_);
    fn_ = std::move(next);
    return *this;
  }
  std::shared_ptr<const HandlerFn> get() const {
    std::lock_guard lock(m_);
    return fn_;
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<const HandlerFn> fn_;
};

class FnHandler final : public reverseProxy::Handler {
 public:
  SharedFn fn;
  std::atomic<int> calls{0};
  boost::asio::awaitable<void> serve(Request& req, AnswerWriter& w) override {
    ++calls;
    auto f = fn.get();
    if (f && *f) co_await (*f)(req, w);
  }
};

// A blocking client socket with a receive time limit, so a test that
// waits for bytes that never come fails instead of hanging.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : sock_(io_) {
    sock_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    timeval tv{5, 0};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view bytes) { boost::asio::write(sock_, boost::asio::buffer(bytes.data(), bytes.size())); }
  // Everything until the server closes (or the time limit).
  std::string read_all() {
    std::string out;
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads until text appears in what was received (or the time limit).
  std::string read_until(std::string_view text) {
    char buf[65536];
    while (pending_.find(text) == std::string::npos) {
      ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    auto at = pending_.find(text);
    std::size_t end = at == std::string::npos ? pending_.size() : at + text.size();
    std::string out = pending_.substr(0, end);
    pending_.erase(0, end);
    return out;
  }
  // Reads exactly n more bytes.
  std::string read_n(std::size_t n) {
    char buf[65536];
    while (pending_.size() < n) {
      ssize_t got = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
      if (got <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(got));
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
  }
  // True when the server has closed: a read sees the end at once.
  bool closed_by_server() {
    char c;
    return ::recv(sock_.native_handle(), &c, 1, 0) == 0;
  }
  void shutdown_send() { ::shutdown(sock_.native_handle(), SHUT_WR); }
  void close() { sock_.close(); }
  boost::asio::ip::tcp::socket& socket() { return sock_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  std::string pending_;
};

class Http1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = reverseProxy::serve_on_ephemeral_port(io_, handler_);
    ASSERT_NE(port_, 0);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Sends one request and reads until the server closes.
  std::string roundtrip(std::string_view request) {
    RawClient c(port_);
    c.send(request);
    return c.read_all();
  }

  // The handler outlives the context, and with it the connection frames
  // that refer to it.
  FnHandler handler_;
  boost::asio::io_context io_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// The header block of an answer (up to the empty line), and its body.
inline std::string head_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n") + 4); }
inline std::string body_of(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

}  // namespace dorn::test
