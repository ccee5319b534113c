// Unary gRPC load over plain HTTP/2 on nghttp2, counting every call by the
// grpc-status of its trailers (h2load only sees the HTTP status, which is 200
// for a failed call too).
//
// usage: grpc_load PORT PATH BODYFILE CONNECTIONS STREAMS SECONDS THREADS
// BODYFILE holds the whole request message, 5-byte prefix included. Each
// connection keeps STREAMS calls open until SECONDS have passed, then lets
// the open ones finish (at most 5 s more).
// prints: calls=N ok=K failed=F seconds=S rate=R first_error=<text>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes taken from the session before they are sent.
constexpr std::size_t send_batch = 64 * 1024;

// Filled in by main before the threads start and only read afterwards, so the connections share
// one instance by reference without a lock. No new call starts after stop_at; at give_up_at the
// open ones are written off.
struct Config {
  int port = 0;
  std::string path;
  std::string body;
  int streams = 1;
  Clock::time_point stop_at;
  Clock::time_point give_up_at;
};

// One instance collects the results of all threads. The counters are atomic, while the mutex
// guards first_error, which keeps only the first reason given; main reads it without the lock,
// after the joins.
struct Totals {
  std::atomic<long> ok{0}, failed{0};
  std::mutex mu;
  std::string first_error;
  void fail(std::string why) {
    ++failed;
    std::lock_guard lock(mu);
    if (first_error.empty()) first_error = std::move(why);
  }
};

// State of one open stream, kept from submit() until the stream closes. body_sent is the offset at
// which read_body resumes.
struct Call {
  std::string grpc_status, grpc_message, http_status;
  std::size_t body_sent = 0;
};

// One socket with one client session, driven by a single thread. The session holds this object's
// address as its callback argument, so a Connection must stay at the same address once opened,
// which is why run_thread keeps it behind a unique_ptr.
class Connection {
 public:
  Connection(const Config& cfg, Totals& totals) : cfg_(cfg), totals_(totals) {}
  ~Connection() {
    if (session_) nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }

  // The connect blocks, and the socket turns non-blocking only afterwards. On false, errno still
  // holds the reason for the caller to report.
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(cfg_.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);

    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
    nghttp2_session_client_new(&session_, cb, this);
    // The session keeps its own copy of the callback table, so this one can go.
    nghttp2_session_callbacks_del(cb);
    // Each stream may receive 1 MiB before a window update, and the connection as a whole (stream
    // 0) 16 MiB, so that the 65,535-byte default windows do not throttle the answers.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 24);
    // This only queues the calls in the session; the first flush() puts them on the wire.
    for (int i = 0; i < cfg_.streams; ++i) submit();
    return true;
  }

  int fd() const { return fd_; }
  // Once stop_at has passed, closed calls are not replaced, so calls_ drains and the connection
  // finishes by itself.
  bool done() const { return dead_ || (stopping() && calls_.empty()); }
  bool wants_write() const { return out_off_ < out_.size() || nghttp2_session_want_write(session_); }

  // Reads until the socket is empty. Feeding the session runs on_header and on_stream_close from
  // inside this loop, so calls are counted and replaced here, and the replacements go out with the
  // next flush().
  void on_readable() {
    char buf[65536];
    for (;;) {
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r > 0) {
        if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(r)) < 0)
          return die("protocol error");
        continue;
      }
      if (r == 0) return die("server closed the connection");
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      return die(std::string("read: ") + std::strerror(errno));
    }
  }

  // What the session has to send goes out in one batch per round, as a
  // load generator that writes a frame per system call would cost more per
  // call than the servers it measures, and would hand them each frame in a
  // segment of its own.
  void flush() {
    // Alternates between filling out_ and sending it until the session has nothing left or the
    // kernel takes no more. The batch limit is checked before each piece is added, so out_ can
    // pass it by one piece.
    for (;;) {
      while (out_.size() - out_off_ < send_batch) {
        const uint8_t* data;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return die("nghttp2 send failed");
        if (n == 0) break;
        if (out_off_ > 0 && out_off_ == out_.size()) {
          out_.clear();
          out_off_ = 0;
        }
        // The pointer from the session is valid only until the next mem_send call, so the bytes
        // are copied.
        out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (out_off_ == out_.size()) return;
      ssize_t w = ::send(fd_, out_.data() + out_off_, out_.size() - out_off_, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return die(std::string("write: ") + std::strerror(errno));
      }
      // A short write just moves the offset: with 50,000 bytes pending and 20,000 accepted, the
      // next round tops up the batch and sends from offset 20,000.
      out_off_ += static_cast<size_t>(w);
      if (out_off_ == out_.size()) {
        out_.clear();
        out_off_ = 0;
      }
    }
  }

  // Calls still open when the run gives up count as failures.
  void abandon() {
    for (std::size_t i = 0; i < calls_.size(); ++i) totals_.fail("no answer before the end of the run");
    calls_.clear();
  }

 private:
  bool stopping() const { return Clock::now() >= cfg_.stop_at; }

  // Fails each open call once with the same reason. Clearing calls_ makes the connection done at
  // once, even before stop_at, and it is not reopened.
  void die(std::string why) {
    if (dead_) return;
    dead_ = true;
    for (std::size_t i = 0; i < calls_.size(); ++i) totals_.fail(why);
    calls_.clear();
  }

  void submit() {
    const nghttp2_nv headers[] = {
        nv(":method", "POST"),
        nv(":scheme", "http"),
        nv(":path", cfg_.path),
        nv(":authority", "127.0.0.1"),
        nv("content-type", "application/grpc"),
        nv("te", "trailers"),
    };
    nghttp2_data_provider body{};
    body.read_callback = read_body;
    int32_t id = nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &body, this);
    if (id < 0) return totals_.fail("cannot submit a call");
    // The entry exists before the body is asked for, because read_body runs only when flush()
    // pulls frames from the session.
    calls_.emplace(id, Call{});
  }

  // The flags make the session keep these pointers rather than copy the text, so names and values
  // must outlive the sending of the request. Literals and cfg_.path do; a temporary string would
  // not.
  static nghttp2_nv nv(const char* name, const std::string& value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::strlen(name), value.size(),
            NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
  }
  static nghttp2_nv nv(const char* name, const char* value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name)), reinterpret_cast<uint8_t*>(const_cast<char*>(value)),
            std::strlen(name), std::strlen(value), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
  }

  // Called as often as the frame size and flow control require. A 20-byte body with room for
  // 16,384 goes out in one call, which also sets EOF and so ends the request side of the stream;
  // an empty body sets EOF on the first call.
  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
    auto* self = static_cast<Connection*>(user);
    auto it = self->calls_.find(id);
    if (it == self->calls_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto& sent = it->second.body_sent;
    size_t n = std::min(length, self->cfg_.body.size() - sent);
    std::memcpy(buf, self->cfg_.body.data() + sent, n);
    sent += n;
    if (sent == self->cfg_.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Runs for response headers and trailers alike, so grpc-status is found in either place.
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Connection*>(user);
    auto it = self->calls_.find(frame->hd.stream_id);
    if (it == self->calls_.end()) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    Call& call = it->second;
    if (n == "grpc-status") {
      call.grpc_status.assign(v);
    } else if (n == "grpc-message") {
      call.grpc_message.assign(v);
    } else if (n == ":status") {
      call.http_status.assign(v);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
    auto* self = static_cast<Connection*>(user);
    auto it = self->calls_.find(id);
    if (it == self->calls_.end()) return 0;
    const Call& call = it->second;
    // Success needs both a clean stream end and grpc-status 0. A clean end without the trailer is
    // reported as "grpc-status missing (HTTP 200) ".
    if (error_code == 0 && call.grpc_status == "0") {
      ++self->totals_.ok;
    } else if (error_code != 0) {
      self->totals_.fail("stream reset with HTTP/2 error " + std::to_string(error_code));
    } else {
      self->totals_.fail("grpc-status " + (call.grpc_status.empty() ? "missing" : call.grpc_status) +
                         " (HTTP " + call.http_status + ") " + call.grpc_message);
    }
    // The call reference points into the map, so the failure text has to be built before this
    // erase. Submitting a replacement right away keeps the number of open calls constant.
    self->calls_.erase(it);
    if (!self->stopping()) self->submit();
    return 0;
  }

  const Config& cfg_;
  Totals& totals_;
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, Call> calls_;
  std::string out_;  // bytes taken from the session, not yet sent
  size_t out_off_ = 0;
  bool dead_ = false;
};

void run_thread(const Config& cfg, Totals& totals, int connections) {
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < connections; ++i) {
    auto c = std::make_unique<Connection>(cfg, totals);
    if (!c->open()) {
      // A failed connect counts as one failed call, and the thread carries on with its other
      // connections.
      totals.fail(std::string("connect: ") + std::strerror(errno));
      continue;
    }
    conns.push_back(std::move(c));
  }
  std::vector<pollfd> fds(conns.size());
  for (;;) {
    bool any = false;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      auto& c = *conns[i];
      // Flushing comes first so that calls queued by open() or by the last read are sent before
      // the thread sleeps in poll.
      c.flush();
      bool live = !c.done();
      any |= live;
      // poll ignores a negative descriptor, which retires a finished connection without shifting
      // the indexes shared by fds and conns. POLLOUT is requested only with output pending, as a
      // writable socket would otherwise wake poll at once. The 100 ms timeout lets a silent run
      // still notice its deadlines.
      fds[i] = {live ? c.fd() : -1, static_cast<short>(POLLIN | (c.wants_write() ? POLLOUT : 0)), 0};
    }
    if (!any) break;
    if (Clock::now() >= cfg.give_up_at) {
      for (auto& c : conns) c->abandon();
      break;
    }
    ::poll(fds.data(), fds.size(), 100);
    for (std::size_t i = 0; i < conns.size(); ++i)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) conns[i]->on_readable();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s PORT PATH BODYFILE CONNECTIONS STREAMS SECONDS THREADS\n", argv[0]);
    return 2;
  }
  Config cfg;
  cfg.port = std::atoi(argv[1]);
  cfg.path = argv[2];
  std::ifstream in(argv[3], std::ios::binary);
  cfg.body.assign(std::istreambuf_iterator<char>(in), {});
  const int connections = std::atoi(argv[4]);
  cfg.streams = std::atoi(argv[5]);
  const double seconds = std::atof(argv[6]);
  // At least one thread, since the count is a divisor below.
  const int threads = std::max(1, std::atoi(argv[7]));

  Totals totals;
  auto start = Clock::now();
  // The clock starts before any connection is opened, so connecting uses up part of SECONDS.
  cfg.stop_at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  cfg.give_up_at = cfg.stop_at + std::chrono::seconds(5);
  std::vector<std::thread> pool;
  // The remainder goes to the first threads: 10 connections over 4 threads become 3, 3, 2 and 2.
  for (int t = 0; t < threads; ++t)
    pool.emplace_back(run_thread, std::cref(cfg), std::ref(totals), connections / threads + (t < connections % threads));
  for (auto& t : pool) t.join();
  // Includes the time spent waiting for the last open calls, so the rate divides by the real
  // duration: 10 s of load and 0.2 s of draining count as 10.2 s.
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  long ok = totals.ok, failed = totals.failed;
  std::printf("calls=%ld ok=%ld failed=%ld seconds=%.3f rate=%.1f first_error=%s\n", ok + failed, ok, failed, took,
              ok / took, totals.first_error.empty() ? "none" : totals.first_error.c_str());
  return failed == 0 ? 0 : 1;
}
