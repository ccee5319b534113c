// Test fixtures for forwarding: a scriptable back-end on a loopback port
// that records exactly what it receives, an in-test answer writer, and a
// runtime thread that runs the forwarder.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstring>
#include <future>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "component/support.h"
#include "reverseProxy/backend_client.h"
#include "reverseProxy/exchange.h"
#include "reverseProxy/forwarder.h"
#include "reverseProxy/trailer_fields.h"

namespace dorn::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using reverseProxy::AnswerWriter;
using reverseProxy::Body;
using reverseProxy::Request;
using reverseProxy::TakenOver;
using boost::asio::awaitable;
using boost::system::error_code;

class ScriptedBackend;

// A blocking socket connected to port on 127.0.0.1.
inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// One accepted connection of the scripted back-end (or a test's own
// client socket), blocking I/O.
class BackendConn {
 public:
  explicit BackendConn(int fd, ScriptedBackend* owner = nullptr) : fd_(fd), owner_(owner) {
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // A back-end's own connection keeps its descriptor until the back-end
  // goes (see close()); a test's own client socket is released with it.
  ~BackendConn() {
    close();
    if (!owner_) ::close(fd_);
  }
  BackendConn(const BackendConn&) = delete;
  BackendConn& operator=(const BackendConn&) = delete;
  int fd() const { return fd_; }

  // Reads through the end of a head ("\r\n\r\n"); "" when the peer closed.
  std::string read_head() {
    while (true) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return head;
      }
      if (!fill()) return {};
    }
  }
  // Reads exactly n bytes (fewer when the peer closed).
  std::string read_n(std::size_t n) {
    while (buf_.size() < n && fill()) {
    }
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }
  // Reads until the peer closes (or the 5 s receive limit).
  std::string read_all() {
    while (fill()) {
    }
    std::string out;
    out.swap(buf_);
    return out;
  }
  // True when the peer closed (EOF or reset) within the receive limit.
  bool peer_closed() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n > 0) buf_.push_back(c);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Ends the connection both ways; the descriptor itself is released
  // when the back-end goes away.
  void close() { ::shutdown(fd_, SHUT_RDWR); }
  std::string& buffered() { return buf_; }
  // Adds s to what the back-end that accepted this connection has seen.
  inline void record(std::string s);

 private:
  bool fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  ScriptedBackend* owner_;
  std::string buf_;
};

// Listens on 127.0.0.1:0; runs `script` on a thread of its own for every
// accepted connection, with the connection's index. Scripts record what
// they received through the connection (BackendConn::record), so that
// none needs the back-end object itself.
class ScriptedBackend {
 public:
  using Script = std::function<void(BackendConn&, int index)>;

  explicit ScriptedBackend(Script script) : script_(std::move(script)) {
    fd_ = bind_loopback(port_, true);
    ::listen(fd_, 64);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedBackend() {
    stop_ = true;
    // Wakes the blocking accept; the descriptor is closed only once the
    // accept thread is gone, so that it cannot accept on a reused number.
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    {
      std::lock_guard lock(m_);
      for (int c : fds_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int c : fds_) ::close(c);
  }

  std::uint16_t port() const { return port_; }
  std::string address() const { return ":" + std::to_string(port_); }
  int connections() const { return accepted_; }

  // Everything the scripts recorded, in order.
  void record(std::string s) {
    std::lock_guard lock(m_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      int index = accepted_++;
      std::lock_guard lock(m_);
      fds_.push_back(c);
      workers_.emplace_back([this, c, index] {
        BackendConn conn(c, this);
        script_(conn, index);
      });
    }
  }

  Script script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
  std::vector<std::string> seen_;
};

void BackendConn::record(std::string s) { owner_->record(std::move(s)); }

// A loopback port where nothing listens: a bound socket that never
// listens holds it, so that no other test's listener can take it and
// every connection to it is refused.
class RefusingPort {
 public:
  RefusingPort() { fd_ = bind_loopback(port_); }
  ~RefusingPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  std::string address() const { return ":" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A request body from a string, handed out in pieces of at most `piece`.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data = {}, std::size_t piece = 1 << 20) : data_(std::move(data)), piece_(piece) {}
  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override {
    if (pos_ == data_.size()) {
      ec = asio::error::eof;
      co_return 0;
    }
    std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// The answer writer of the tests: records what the forwarder does.
class TestWriter final : public AnswerWriter {
 public:
  explicit TestWriter(asio::any_io_executor ex) : gone_timer_(ex, asio::steady_timer::time_point::max()) {}

  http::HeaderMap& header() override { return header_; }
  http::HeaderMap& trailer() override { return trailer_; }
  void write_status(int code) override {
    ++status_calls;
    if (status == 0) status = code;
  }
  awaitable<error_code> write(asio::const_buffer data) override {
    if (status == 0) status = 200;
    header_out();
    if (gone_on_write) {
      // As a real socket write would: the client goes away while the write
      // is under way, and the write fails.
      make_client_gone();
      asio::steady_timer under_way(co_await asio::this_coro::executor, 20ms);
      co_await under_way.async_wait(asio::use_awaitable);
      co_return make_error_code(asio::error::broken_pipe);
    }
    std::lock_guard lock(m_);
    body.append(static_cast<const char*>(data.data()), data.size());
    co_return error_code();
  }
  awaitable<error_code> flush() override {
    if (status == 0) status = 200;
    header_out();
    std::lock_guard lock(m_);
    ++flushes;
    flushed_bytes = body.size();
    co_return error_code();
  }
  awaitable<void> client_gone() override {
    auto [ec] = co_await gone_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  bool is_client_gone() const override { return gone_; }
  void abort() override { aborted = true; }
  bool can_take_over() const override { return take_over_allowed && !taken_; }
  awaitable<TakenOver> take_over() override {
    TakenOver t;
    if (taken_ || !take_over_stream) {
      t.ec = make_error_code(boost::system::errc::operation_not_permitted);
      co_return t;
    }
    taken_ = true;
    t.stream = std::move(take_over_stream);
    t.buffered = take_over_buffered;
    co_return t;
  }

  // Called on the writer's executor.
  void make_client_gone() {
    gone_ = true;
    gone_timer_.cancel();
  }

  std::string body_copy() {
    std::lock_guard lock(m_);
    return body;
  }

  // The trailer fields the answer ends with, by the rule of the real
  // writers: the names declared when the header went out (at the first
  // write or flush, else at the end), then the two maps as they stand.
  http::HeaderMap sent_trailer() const {
    auto declared = declared_ ? *declared_ : reverseProxy::trailer_names(header_.values("Trailer"));
    http::HeaderMap out;
    reverseProxy::for_each_trailer_field(declared, header_, trailer_,
                                         [&](const std::string& name, const std::vector<std::string>& values) {
                                           for (const auto& v : values) out.add(name, v);
                                         });
    return out;
  }

  int status = 0;
  int status_calls = 0;
  bool aborted = false;
  std::atomic<int> flushes{0};
  std::atomic<std::size_t> flushed_bytes{0};
  std::string body;
  http::HeaderMap header_;
  http::HeaderMap trailer_;

  bool gone_on_write = false;
  bool take_over_allowed = true;
  net::AnyStream take_over_stream;
  std::string take_over_buffered;

 private:
  void header_out() {
    if (!declared_) declared_ = reverseProxy::trailer_names(header_.values("Trailer"));
  }

  std::mutex m_;
  std::optional<std::vector<std::string>> declared_;
  asio::steady_timer gone_timer_;
  bool gone_ = false;
  bool taken_ = false;
};

// An io_context run by two threads, like the daemon's runtime (or by as
// many as asked). Whatever is still pending on it when it goes, coroutine
// frames and the sockets they own, goes with the context after the threads
// have stopped.
class Runtime {
 public:
  explicit Runtime(int threads = 2) : guard_(asio::make_work_guard(ctx_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& ctx() { return ctx_; }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// One request through a Forwarder, served on a strand of its own like a
// connection of the listener. Blocks until serving has ended.
struct Exchange {
  Exchange(Runtime& rt) : strand(asio::make_strand(rt.ctx())), writer(strand) {}

  Request req;
  StringBody body;
  asio::strand<asio::io_context::executor_type> strand;
  TestWriter writer;

  void get(std::string path) {
    req.method = "GET";
    req.path = std::move(path);
  }
  void run(reverseProxy::Forwarder& f) { start(f).get(); }
  std::future<void> start(reverseProxy::Forwarder& f) {
    if (!req.body) req.body = &body;
    if (req.remote_addr.empty()) req.remote_addr = "10.0.0.5:1234";
    if (req.host.empty()) req.host = "front.test";
    return asio::co_spawn(strand, f.serve(req, writer), asio::use_future);
  }
  void client_goes_away() {
    asio::post(strand, [this] { writer.make_client_gone(); });
  }
};

}  // namespace dorn::test
