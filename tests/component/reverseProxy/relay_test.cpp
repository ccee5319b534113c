// The relay of back-end answers end to end, one table of cases run through
// every client transport: HTTP/1.1 on a plain route, HTTP/1.1 and HTTP/2
// over TLS on a TLS route. Each route is wired as the daemon wires it: the
// real listener, a Forwarder, and the real back-end client, plain for the
// plain route and TLS (trusting the keystore certificate) for the TLS
// route, to a scripted back-end of the same kind on loopback. The clients
// are raw: HTTP/1.1 bytes are parsed here, HTTP/2 frames come through an
// nghttp2 client session, so that nothing a client library would smooth
// over goes unseen.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <netinet/tcp.h>

#include <csignal>

#include "component/reverseProxy/forward_fixture.h"
#include "component/reverseProxy/tls_fixture.h"
#include "platform/http/validate.h"
#include "reverseProxy/listener.h"
#include "reverseProxy/tls_policy.h"

namespace dorn::test {
namespace {

using reverseProxy::BackendClient;
using reverseProxy::Forwarder;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Deterministic body bytes, different per seed.
std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed + i / 4093) % 26);
  return s;
}

std::string gzip(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Opened by the client once it has seen a given part of the answer; the
// back-end waits for it before it sends the rest, so the rest can only
// follow when the first part was relayed on its own.
class Gate {
 public:
  void reset() {
    std::lock_guard lock(m_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // False when it stayed shut for the whole wait.
  bool wait() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 5s, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Small writes (a handshake's, a frame's) leave at once rather than wait
// for the peer's delayed acknowledgement.
void no_delay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One connection of the scripted back-end, plain or TLS, blocking.
class BackendWire {
 public:
  BackendWire(int fd, SSL_CTX* tls) : fd_(fd) {
    no_delay(fd);
    if (tls) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd);
      if (SSL_accept(ssl_) != 1) broken_ = true;
    }
  }
  ~BackendWire() {
    if (ssl_) SSL_free(ssl_);
  }
  bool ok() const { return !broken_; }

  // The head through its empty line; "" when the peer closed.
  std::string read_head() {
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return {};
    auto end = buf_.find("\r\n\r\n") + 4;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end);
    return head;
  }
  // The request body the head announces (by length or chunked).
  std::string read_body(const std::string& head) {
    std::string body;
    auto cl = head.find("\r\nContent-Length: ");
    if (cl != std::string::npos) {
      std::size_t n = std::stoul(head.substr(cl + 18));
      while (buf_.size() < n && fill()) {
      }
      body = buf_.substr(0, n);
      buf_.erase(0, body.size());
    } else if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
      while (true) {
        while (buf_.find("\r\n") == std::string::npos)
          if (!fill()) return body;
        std::size_t size = std::stoul(buf_.substr(0, buf_.find("\r\n")), nullptr, 16);
        buf_.erase(0, buf_.find("\r\n") + 2);
        if (size == 0) {
          skip_trailer();
          return body;
        }
        while (buf_.size() < size + 2 && fill()) {
        }
        body += buf_.substr(0, size);
        buf_.erase(0, std::min(buf_.size(), size + 2));
      }
    }
    return body;
  }
  void send(std::string_view data) {
    while (!data.empty()) {
      int n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)))
                   : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Ends the answer by closing, as a back-end of a close-delimited body
  // does (with TLS: close_notify first).
  void end() {
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
  }
  // Breaks the connection off, with no close_notify.
  void cut() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  // The trailer lines of a chunked body through the empty line.
  void skip_trailer() {
    while (true) {
      while (buf_.find("\r\n") == std::string::npos)
        if (!fill()) return;
      auto eol = buf_.find("\r\n");
      buf_.erase(0, eol + 2);
      if (eol == 0) return;
    }
  }
  bool fill() {
    char tmp[65536];
    int n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : static_cast<int>(::recv(fd_, tmp, sizeof tmp, 0));
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  SSL* ssl_ = nullptr;
  bool broken_ = false;
  std::string buf_;
};

enum class Framing { chunked, length, none };

struct Case {
  std::string name;
  std::string method = "GET";
  bool te_trailers = false;
  std::string upload;  // request body, sent with its length
  std::string request_fields;  // more request fields (HTTP/1.1), each line with its CRLF
  // The back-end's answer, written once the request has been read; true
  // when the connection may serve another request.
  std::function<bool(BackendWire&, Gate&)> answer;
  std::string open_gate_on;  // answer bytes that open the gate
  // What reaches the back-end.
  std::vector<std::string> backend_sees, backend_lacks;
  // What reaches the client.
  int status = 200;
  Fields fields;                    // first value of each
  std::vector<std::string> absent;  // fields that must be missing
  std::string declared;             // the Trailer field's names, sorted, joined by ","
  Fields trailers;                  // the whole trailer section, sorted
  std::string body;
  Framing framing = Framing::length;  // as HTTP/1.1 sends it
  bool complete = true;               // false: the client must see the answer break off
};

// What a client received.
struct Answer {
  std::vector<int> interim;
  int status = 0;
  http::HeaderMap header;
  std::string body;
  http::HeaderMap trailer;
  std::optional<Framing> framing;  // HTTP/1.1 only
  bool complete = false;
};

// ---- clients ----

class ClientConn {
 public:
  virtual ~ClientConn() = default;
  virtual bool send(std::string_view data) = 0;
  virtual int recv(char* buf, std::size_t size) = 0;  // <= 0: ended
};

class PlainConn final : public ClientConn {
 public:
  explicit PlainConn(std::uint16_t port) : fd_(connect_loopback(port)) {
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    no_delay(fd_);
  }
  ~PlainConn() override { ::close(fd_); }
  bool send(std::string_view d) override {
    while (!d.empty()) {
      ssize_t n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  int recv(char* buf, std::size_t size) override { return static_cast<int>(::recv(fd_, buf, size, 0)); }

 private:
  int fd_;
};

class TlsConn final : public ClientConn {
 public:
  TlsConn(std::uint16_t port, std::string_view alpn) : fd_(connect_loopback(port)) {
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    no_delay(fd_);
    ctx_ = SSL_CTX_new(TLS_client_method());
    std::string protos(1, static_cast<char>(alpn.size()));
    protos += alpn;
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(protos.data()),
                            static_cast<unsigned>(protos.size()));
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    const unsigned char* got = nullptr;
    unsigned len = 0;
    if (SSL_connect(ssl_) == 1) SSL_get0_alpn_selected(ssl_, &got, &len);
    ok_ = got != nullptr && std::string_view(reinterpret_cast<const char*>(got), len) == alpn;
  }
  ~TlsConn() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::uint16_t local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  bool send(std::string_view d) override {
    while (!d.empty()) {
      int n = SSL_write(ssl_, d.data(), static_cast<int>(std::min<std::size_t>(d.size(), 1 << 20)));
      if (n <= 0) return false;
      d.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  int recv(char* buf, std::size_t size) override { return SSL_read(ssl_, buf, static_cast<int>(size)); }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

void parse_fields(std::string_view block, http::HeaderMap& out) {
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    auto line = block.substr(0, eol);
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.add(http::canonical_name(line.substr(0, colon)), http::trim_ows(line.substr(colon + 1)));
  }
}

// Splits raw HTTP/1.1 answer bytes, read until the server closed.
Answer parse_http1(std::string_view raw, bool head_request) {
  Answer a;
  while (true) {
    auto end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos || !raw.starts_with("HTTP/1.1 ")) return a;
    int status = std::atoi(std::string(raw.substr(9, 3)).c_str());
    std::string_view block = raw.substr(0, end + 2);
    block.remove_prefix(block.find("\r\n") + 2);
    raw.remove_prefix(end + 4);
    if (status >= 100 && status < 200) {
      a.interim.push_back(status);
      continue;
    }
    a.status = status;
    parse_fields(block, a.header);
    break;
  }
  if (head_request || a.status == 204 || a.status == 304) {
    a.framing = Framing::none;
    a.complete = raw.empty();
  } else if (a.header.has_token("Transfer-Encoding", "chunked")) {
    a.framing = Framing::chunked;
    while (true) {
      auto eol = raw.find("\r\n");
      if (eol == std::string_view::npos) return a;
      std::size_t size = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
      raw.remove_prefix(eol + 2);
      if (size == 0) {
        auto end = raw.find("\r\n\r\n");
        if (raw.starts_with("\r\n")) {
          a.complete = raw.size() == 2;
        } else if (end != std::string_view::npos) {
          parse_fields(raw.substr(0, end + 2), a.trailer);
          a.complete = raw.size() == end + 4;
        }
        return a;
      }
      if (raw.size() < size + 2) {
        a.body.append(raw.substr(0, std::min(size, raw.size())));
        return a;
      }
      a.body.append(raw.substr(0, size));
      raw.remove_prefix(size + 2);
    }
  } else if (a.header.contains("Content-Length")) {
    a.framing = Framing::length;
    std::size_t n = std::stoul(std::string(a.header.get("Content-Length")));
    a.body = std::string(raw.substr(0, n));
    a.complete = raw.size() == n;
  } else {
    // Delimited by the close: never what an HTTP/1.1 client should get
    // here, so no framing is recorded.
    a.body = std::string(raw);
  }
  return a;
}

Answer exchange_http1(ClientConn& c, const Case& k, Gate& gate) {
  std::string req = k.method + " /relay HTTP/1.1\r\nHost: relay.test\r\n";
  if (k.te_trailers) req += "Te: trailers\r\nConnection: te, close\r\n";
  else req += "Connection: close\r\n";
  if (!k.upload.empty()) req += "Content-Length: " + std::to_string(k.upload.size()) + "\r\n";
  req += k.request_fields + "\r\n";
  Answer a;
  if (!c.send(req) || !c.send(k.upload)) return a;
  std::string raw;
  char buf[65536];
  while (true) {
    int n = c.recv(buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    if (!k.open_gate_on.empty() && raw.find(k.open_gate_on) != std::string::npos) gate.open();
  }
  return parse_http1(raw, k.method == "HEAD");
}

// One request on an HTTP/2 connection through an nghttp2 client session.
class H2Exchange {
 public:
  H2Exchange(ClientConn& c, const Case& k, Gate& gate) : c_(c), k_(k), gate_(gate) {}

  Answer run() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, &H2Exchange::on_send);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Exchange::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Exchange::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Exchange::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Exchange::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Exchange::on_stream_close);
    nghttp2_session* s = nullptr;
    nghttp2_session_client_new(&s, cbs, this);
    nghttp2_session_callbacks_del(cbs);

    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::string length = std::to_string(k_.upload.size());
    std::vector<std::pair<std::string, std::string>> hs = {
        {":method", k_.method}, {":scheme", "https"}, {":authority", "relay.test"}, {":path", "/relay"}};
    if (k_.te_trailers) hs.emplace_back("te", "trailers");
    if (!k_.upload.empty()) hs.emplace_back("content-length", length);
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : hs)
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider body{};
    body.read_callback = &H2Exchange::on_read_body;
    nghttp2_submit_request(s, nullptr, nva.data(), nva.size(), k_.upload.empty() ? nullptr : &body, this);

    char buf[65536];
    while (!closed_) {
      if (nghttp2_session_send(s) != 0) break;
      int n = c_.recv(buf, sizeof buf);
      if (n <= 0) break;
      if (nghttp2_session_mem_recv(s, reinterpret_cast<const uint8_t*>(buf), static_cast<std::size_t>(n)) < 0) break;
    }
    nghttp2_session_del(s);
    a_.complete = a_.complete && closed_ && reset_ == 0;
    return a_;
  }

 private:
  static H2Exchange& self(void* p) { return *static_cast<H2Exchange*>(p); }
  static ssize_t on_send(nghttp2_session*, const uint8_t* data, size_t n, int, void* p) {
    return self(p).c_.send({reinterpret_cast<const char*>(data), n}) ? static_cast<ssize_t>(n)
                                                                      : NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  static ssize_t on_read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t n, uint32_t* flags,
                              nghttp2_data_source*, void* p) {
    auto& e = self(p);
    std::size_t take = std::min(n, e.k_.upload.size() - e.sent_);
    std::memcpy(buf, e.k_.upload.data() + e.sent_, take);
    e.sent_ += take;
    if (e.sent_ == e.k_.upload.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(take);
  }
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void* p) {
    self(p).block_.clear();
    self(p).block_status_ = 0;
    return 0;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t nlen,
                       const uint8_t* value, size_t vlen, uint8_t, void* p) {
    auto& e = self(p);
    std::string_view n(reinterpret_cast<const char*>(name), nlen), v(reinterpret_cast<const char*>(value), vlen);
    if (n == ":status")
      e.block_status_ = std::atoi(std::string(v).c_str());
    else if (!n.starts_with(":"))
      e.block_.add(http::canonical_name(n), v);
    return 0;
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* f, void* p) {
    auto& e = self(p);
    if (f->hd.type == NGHTTP2_HEADERS) {
      if (e.block_status_ >= 100 && e.block_status_ < 200) {
        e.a_.interim.push_back(e.block_status_);
      } else if (e.block_status_ != 0) {
        e.a_.status = e.block_status_;
        e.a_.header = std::move(e.block_);
      } else {
        e.a_.trailer = std::move(e.block_);
      }
      e.block_ = http::HeaderMap();
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
      e.a_.complete = true;
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t n, void* p) {
    auto& e = self(p);
    e.a_.body.append(reinterpret_cast<const char*>(data), n);
    if (!e.k_.open_gate_on.empty() && e.a_.body.find(e.k_.open_gate_on) != std::string::npos) e.gate_.open();
    return 0;
  }
  static int on_stream_close(nghttp2_session*, int32_t, uint32_t code, void* p) {
    self(p).closed_ = true;
    self(p).reset_ = code;
    return 0;
  }

  ClientConn& c_;
  const Case& k_;
  Gate& gate_;
  Answer a_;
  http::HeaderMap block_;
  int block_status_ = 0;
  std::size_t sent_ = 0;
  bool closed_ = false;
  std::uint32_t reset_ = 0;
};

// ---- the routes ----

enum class Transport { http1, http1_tls, h2_tls };

std::string transport_name(const ::testing::TestParamInfo<Transport>& p) {
  switch (p.param) {
    case Transport::http1: return "Http11Plain";
    case Transport::http1_tls: return "Http11OverTls";
    case Transport::h2_tls: return "Http2OverTls";
  }
  return "";
}

class RelayTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // as the daemon does; SSL_write may meet a closed peer
    Pem pem = make_pem(dir_, KeyKind::ec_sec1, "pair");
    ASSERT_NE(pem.cert.find("BEGIN CERTIFICATE"), std::string::npos);
    cert_ = dir_.file("server.crt");
    write_text(cert_, pem.cert);
    write_text(dir_.file("server.key"), pem.key);
    tls_ = GetParam() != Transport::http1;
    if (tls_) {
      backend_tls_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_file(backend_tls_, cert_.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(backend_tls_, dir_.file("server.key").c_str(), SSL_FILETYPE_PEM);
    }
    backend_ = std::make_unique<ScriptedBackend>([this](BackendConn& c, int) { serve_backend(c); });
    std::shared_ptr<reverseProxy::TlsListenerPolicy> policy;
    if (tls_) {
      policy = reverseProxy::TlsListenerPolicy::load(cert_, dir_.file("server.key"));
      ASSERT_TRUE(policy);
      // As a TLS route of the daemon: its back-end trusts the keystore
      // certificate, for the name localhost.
      client_ = BackendClient::make_tls({cert_, "localhost"});
      forwarder_ = std::make_unique<Forwarder>(reverseProxy::backendTarget{"https", backend_->address()}, *client_);
    } else {
      client_ = BackendClient::make_plain();
      forwarder_ = std::make_unique<Forwarder>(reverseProxy::backendTarget{"http", backend_->address()}, *client_);
    }
    port_ = reverseProxy::serve_on_ephemeral_port(io_, *forwarder_, policy);
    ASSERT_NE(port_, 0);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
    backend_.reset();
    if (backend_tls_) SSL_CTX_free(backend_tls_);
  }

  // Serves the current case on every request of one back-end connection.
  void serve_backend(BackendConn& c) {
    BackendWire w(c.fd(), backend_tls_);
    if (!w.ok()) return;
    while (true) {
      std::string head = w.read_head();
      if (head.empty()) return;
      std::string body = w.read_body(head);
      const Case* k;
      {
        std::lock_guard lock(m_);
        seen_head_ = head;
        seen_body_ = body;
        k = current_;
        if (!k) return;
        ++answering_;
      }
      bool again = k->answer(w, gate_);
      {
        std::lock_guard lock(m_);
        --answering_;
      }
      answered_.notify_all();
      if (!again) return;
    }
  }

  Answer exchange(const Case& k) {
    {
      std::lock_guard lock(m_);
      current_ = &k;
      seen_head_.clear();
      seen_body_.clear();
    }
    gate_.reset();
    Answer a = client_side(k);
    // The case belongs to the caller, who may drop it now: the back-end
    // must be done with it first. A client that got its answer early (an
    // error answer, say) can leave the back-end still writing or waiting.
    gate_.open();
    std::unique_lock lock(m_);
    EXPECT_TRUE(answered_.wait_for(lock, 30s, [&] { return answering_ == 0; })) << "the back-end still answers";
    current_ = nullptr;
    return a;
  }

  Answer client_side(const Case& k) {
    switch (GetParam()) {
      case Transport::http1: {
        PlainConn c(port_);
        return exchange_http1(c, k, gate_);
      }
      case Transport::http1_tls: {
        TlsConn c(port_, "http/1.1");
        EXPECT_TRUE(c.ok());
        return exchange_http1(c, k, gate_);
      }
      case Transport::h2_tls: {
        TlsConn c(port_, "h2");
        EXPECT_TRUE(c.ok());
        return H2Exchange(c, k, gate_).run();
      }
    }
    return {};
  }

  TempDir dir_;
  std::string cert_;
  bool tls_ = false;
  SSL_CTX* backend_tls_ = nullptr;
  std::unique_ptr<ScriptedBackend> backend_;
  // The back-end client's pooled connections have timers of the context:
  // the client goes first.
  asio::io_context io_;
  std::unique_ptr<BackendClient> client_;
  std::unique_ptr<Forwarder> forwarder_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  Gate gate_;
  std::mutex m_;
  std::condition_variable answered_;
  int answering_ = 0;  // back-end connections inside a case's answer
  const Case* current_ = nullptr;
  std::string seen_head_, seen_body_;
};

// Answers with fixed bytes and keeps the connection.
std::function<bool(BackendWire&, Gate&)> answer(std::string bytes) {
  return [bytes = std::move(bytes)](BackendWire& w, Gate&) {
    w.send(bytes);
    return true;
  };
}

const char announced[] =
    "HTTP/1.1 200 OK\r\nTrailer: X-Checksum, X-Count\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5\r\nhello\r\n0\r\nX-Checksum: abc123\r\nX-Count: 2\r\n\r\n";
const char unannounced[] =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Extra: e\r\n\r\n";
const char announced_and_not[] =
    "HTTP/1.1 200 OK\r\nTrailer: X-Checksum, X-Count\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5\r\nhello\r\n0\r\nX-Checksum: abc123\r\nX-Count: 2\r\nX-Extra: e\r\n\r\n";

std::vector<Case> relay_cases() {
  std::vector<Case> cases;
  // Trailers: every field the back-end sent follows the body, announced
  // or not, whether the client said it takes trailers or not; only the
  // back-end learns the latter.
  struct TrailerCase {
    const char* name;
    const char* answer;
    const char* declared;
    Fields trailers;
  } trailer_cases[] = {
      {"announced trailers", announced, "X-Checksum,X-Count", {{"X-Checksum", "abc123"}, {"X-Count", "2"}}},
      {"unannounced trailer", unannounced, "", {{"X-Extra", "e"}}},
      {"announced and unannounced trailers", announced_and_not, "X-Checksum,X-Count",
       {{"X-Checksum", "abc123"}, {"X-Count", "2"}, {"X-Extra", "e"}}},
  };
  for (const auto& t : trailer_cases) {
    for (bool te : {true, false}) {
      Case c;
      c.name = std::string(t.name) + (te ? ", te: trailers" : ", no te");
      c.te_trailers = te;
      c.answer = answer(t.answer);
      if (te)
        c.backend_sees.push_back("\r\nTe: trailers\r\n");
      else
        c.backend_lacks.push_back("\r\nTe:");
      c.declared = t.declared;
      c.trailers = t.trailers;
      c.body = "hello";
      c.framing = Framing::chunked;
      c.absent = {"Content-Length"};
      if (!*t.declared) c.absent.push_back("Trailer");
      cases.push_back(std::move(c));
    }
  }

  {
    Case c;
    c.name = "unknown length streams";
    c.answer = [](BackendWire& w, Gate& g) {
      w.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nfirst piece|");
      if (g.wait()) w.send("second piece");
      w.end();
      return false;
    };
    c.open_gate_on = "first piece|";
    c.fields = {{"Content-Type", "text/plain"}};
    c.absent = {"Content-Length"};
    c.body = "first piece|second piece";
    c.framing = Framing::chunked;
    cases.push_back(std::move(c));
  }
  {
    Case c;
    c.name = "HEAD keeps the declared length and sends no body";
    c.method = "HEAD";
    c.answer = answer("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1234\r\n\r\n");
    c.backend_sees = {"HEAD /relay HTTP/1.1\r\n"};
    c.fields = {{"Content-Length", "1234"}};
    c.framing = Framing::none;
    cases.push_back(std::move(c));
  }
  {
    Case c;
    c.name = "204 without a body";
    c.answer = answer("HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n");
    c.status = 204;
    c.fields = {{"X-A", "1"}};
    c.absent = {"Content-Length", "Transfer-Encoding"};
    c.framing = Framing::none;
    cases.push_back(std::move(c));
  }
  {
    Case c;
    c.name = "304 without a body";
    c.answer = answer("HTTP/1.1 304 Not Modified\r\nEtag: \"v1\"\r\n\r\n");
    c.status = 304;
    c.fields = {{"Etag", "\"v1\""}};
    c.absent = {"Content-Length", "Transfer-Encoding"};
    c.framing = Framing::none;
    cases.push_back(std::move(c));
  }
  {
    Case c;
    c.name = "gzip decoded for a client that asked for no coding";
    std::string text = pattern(20000, 3);
    std::string packed = gzip(text);
    c.answer = answer("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\nContent-Length: " +
                      std::to_string(packed.size()) + "\r\n\r\n" + packed);
    c.backend_sees = {"\r\nAccept-Encoding: gzip\r\n"};
    c.absent = {"Content-Encoding", "Content-Length"};
    c.body = text;
    c.framing = Framing::chunked;
    cases.push_back(std::move(c));
  }
  {
    Case c;
    c.name = "interim answers are not relayed";
    c.answer = answer(
        "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c.fields = {{"Content-Length", "2"}};
    c.absent = {"Link"};
    c.body = "ok";
    cases.push_back(std::move(c));
  }
  {
    Case c;
    c.name = "declared length kept past the held-back bytes";
    std::string body = pattern(5000, 5);
    c.answer = answer("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5000\r\n\r\n" + body);
    c.fields = {{"Content-Length", "5000"}};
    c.absent = {"Transfer-Encoding"};
    c.body = body;
    cases.push_back(std::move(c));
  }
  {
    Case c;
    c.name = "large body each way";
    c.method = "POST";
    c.upload = pattern(4 << 20, 7);
    std::string body = pattern(4 << 20, 11);
    c.answer = answer("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
    c.fields = {{"Content-Length", std::to_string(body.size())}};
    c.body = body;
    cases.push_back(std::move(c));
  }
  {
    Case c;
    c.name = "back-end cut in a body of declared length";
    std::string body = pattern(100000, 13);
    c.answer = [body](BackendWire& w, Gate&) {
      w.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n" + body.substr(0, 40000));
      w.cut();
      return false;
    };
    c.fields = {{"Content-Length", "100000"}};
    c.body = body;
    c.complete = false;
    cases.push_back(std::move(c));
  }
  {
    Case c;
    c.name = "back-end cut in a chunked body";
    c.answer = [](BackendWire& w, Gate&) {
      w.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n10\r\nabc");
      w.cut();
      return false;
    };
    c.body = "helloabcdefghijklmnop";  // the chunk announced 16 bytes
    c.framing = Framing::chunked;
    c.complete = false;
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST_P(RelayTest, AnswersReachTheClientWhole) {
  for (const Case& k : relay_cases()) {
    SCOPED_TRACE(k.name);
    Answer a = exchange(k);
    std::string head, body;
    {
      std::lock_guard lock(m_);
      head = seen_head_;
      body = seen_body_;
    }
    for (const auto& s : k.backend_sees) EXPECT_NE(head.find(s), std::string::npos) << head;
    for (const auto& s : k.backend_lacks) EXPECT_EQ(head.find(s), std::string::npos) << head;
    EXPECT_TRUE(body == k.upload) << "the back-end got " << body.size() << " of " << k.upload.size() << " bytes";

    EXPECT_TRUE(a.interim.empty());
    EXPECT_EQ(a.complete, k.complete);
    if (k.complete) {
      EXPECT_TRUE(a.body == k.body) << a.body.size() << " body bytes of " << k.body.size() << ": "
                                    << a.body.substr(0, 64);
    } else {
      EXPECT_TRUE(a.body.size() < k.body.size() && k.body.starts_with(a.body))
          << a.body.size() << " body bytes of " << k.body.size();
      // An HTTP/2 stream reset while its head still waited to go out
      // takes the head with it.
      if (GetParam() == Transport::h2_tls && a.status == 0) continue;
    }
    EXPECT_EQ(a.status, k.status);
    for (const auto& [name, value] : k.fields) EXPECT_EQ(a.header.get(name), value) << name;
    for (const auto& name : k.absent) EXPECT_FALSE(a.header.contains(name)) << name;
    std::vector<std::string> declared;
    if (const auto* v = a.header.values("Trailer")) declared = reverseProxy::trailer_names(v);
    std::sort(declared.begin(), declared.end());
    std::string declared_text;
    for (const auto& n : declared) declared_text += (declared_text.empty() ? "" : ",") + n;
    EXPECT_EQ(declared_text, k.declared);
    Fields trailers;
    for (const auto& f : a.trailer)
      for (const auto& v : f.values) trailers.emplace_back(f.name, v);
    std::sort(trailers.begin(), trailers.end());
    EXPECT_EQ(trailers, k.trailers);
    if (GetParam() != Transport::h2_tls) {
      EXPECT_TRUE(a.framing == k.framing) << "framing " << (a.framing ? static_cast<int>(*a.framing) : -1);
    }
  }
}

// Requests with a body, one after the other on one keep-alive client
// connection, all go over one back-end connection: each exchange that
// ended cleanly returns it to the pool, whatever the request carried.
TEST_P(RelayTest, RequestsWithABodyKeepTheirBackendConnection) {
  if (GetParam() == Transport::h2_tls) GTEST_SKIP() << "one HTTP/1.1 client connection";
  Case ok;
  ok.answer = answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  {
    std::lock_guard lock(m_);
    current_ = &ok;
  }
  std::unique_ptr<ClientConn> c;
  if (GetParam() == Transport::http1) {
    c = std::make_unique<PlainConn>(port_);
  } else {
    auto tls = std::make_unique<TlsConn>(port_, "http/1.1");
    ASSERT_TRUE(tls->ok());
    c = std::move(tls);
  }
  const std::string large = pattern(100000, 17);
  struct Step {
    const char* name;
    std::string head;
    std::string body;
    std::string backend_body;
  } steps[] = {
      {"POST with a length", "POST /a HTTP/1.1\r\nHost: relay.test\r\nContent-Length: 5\r\n\r\n", "hello",
       "hello"},
      {"PUT of a long body", "PUT /b HTTP/1.1\r\nHost: relay.test\r\nContent-Length: 100000\r\n\r\n", large,
       large},
      {"POST chunked", "POST /c HTTP/1.1\r\nHost: relay.test\r\nTransfer-Encoding: chunked\r\n\r\n",
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
      {"GET", "GET /d HTTP/1.1\r\nHost: relay.test\r\n\r\n", "", ""},
      {"POST again", "POST /e HTTP/1.1\r\nHost: relay.test\r\nContent-Length: 3\r\n\r\n", "xyz", "xyz"},
  };
  for (const auto& r : steps) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(c->send(r.head + r.body));
    std::string raw;
    char buf[4096];
    while (raw.find("\r\n\r\nok") == std::string::npos) {
      int n = c->recv(buf, sizeof buf);
      ASSERT_GT(n, 0) << raw;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
    std::lock_guard lock(m_);
    EXPECT_TRUE(seen_body_ == r.backend_body) << seen_body_.size() << " bytes";
  }
  EXPECT_EQ(backend_->connections(), 1);
  EXPECT_EQ(client_->idle_connections(), 1u);
}

// The proxy's lines that carry what a client or a back-end sent: none of
// it can break a line or bring a byte a terminal would act on.
TEST_P(RelayTest, LogLinesEscapeWhatPeersSent) {
  StderrCapture log;
  std::vector<std::string> want;
  if (GetParam() != Transport::h2_tls) {
    Case c;
    c.request_fields = "Connection: Upgrade\r\nUpgrade: web\xff\tsocket\r\n";
    c.answer = answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(exchange(c).status, 502);
    want.push_back(R"(http: proxy error: client tried to switch to invalid protocol "web\xff\tsocket")");
  }
  {
    Case c;
    c.answer = answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: x\xff\tz\r\n\r\n");
    EXPECT_EQ(exchange(c).status, 502);
  }
  if (GetParam() == Transport::h2_tls) {
    TlsConn c(port_, "h2");
    ASSERT_TRUE(c.ok());
    c.send("GET /\x1b[2J HTTP/1.1\r\n\r\nxxxxxxxx");
    char buf[1024];
    while (c.recv(buf, sizeof buf) > 0) {
    }
    want.push_back("http2: server: error reading preface from client 127.0.0.1:" + std::to_string(c.local_port()) +
                   R"(: bogus greeting "GET /\x1b[2J HTTP/1.1\r\n\r\nxx")");  // its first 24 bytes
  }
  std::string text = log.text();
  log.restore();
  std::vector<std::string> got = log_messages(text);
  // The back-end's transfer coding: whatever the line says of it.
  auto backend_line = std::find_if(got.begin(), got.end(), [&](const std::string& m) {
    return m.starts_with("http: proxy error: ") && m.find("socket") == std::string::npos;
  });
  ASSERT_NE(backend_line, got.end()) << text;
  got.erase(backend_line);
  EXPECT_EQ(got, want) << text;
  for (char ch : text) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << "byte " << int(ch) << " in\n" << text;
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayTest,
                         ::testing::Values(Transport::http1, Transport::http1_tls, Transport::h2_tls), transport_name);

}  // namespace
}  // namespace dorn::test
