// Test pieces for TLS listeners: keystores made with the openssl tool, a
// capture of the log (standard error), a command runner, and an in-process
// listener on 127.0.0.1:0 that runs the listener policy's handshake and
// then a test's own serving.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/stream.h"
#include "reverseProxy/tls_policy.h"

namespace dorn::test {

namespace asio = boost::asio;
using asio::ip::tcp;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dorn-tls-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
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

// Keys and self-signed certificates (CN and SAN localhost) made by the
// openssl tool. Returns the PEM texts.
struct Pem {
  std::string cert;
  std::string key;
};

enum class KeyKind { rsa_pkcs8, rsa_pkcs1, ec_sec1, ec_pkcs8, ed25519 };

inline Pem make_pem(const TempDir& dir, KeyKind kind, const std::string& tag) {
  std::string key = dir.file(tag + ".key"), cert = dir.file(tag + ".crt");
  std::string gen;
  switch (kind) {
    case KeyKind::rsa_pkcs8: gen = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key; break;
    case KeyKind::rsa_pkcs1:
      gen = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 | openssl pkey -traditional -out " + key;
      break;
    case KeyKind::ec_sec1: gen = "openssl ecparam -name prime256v1 -genkey -noout -out " + key; break;
    case KeyKind::ec_pkcs8: gen = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key; break;
    case KeyKind::ed25519: gen = "openssl genpkey -algorithm ED25519 -out " + key; break;
  }
  run(gen);
  run("openssl req -x509 -new -key " + key + " -days 30 -subj /CN=localhost -addext subjectAltName=DNS:localhost -out " +
      cert);
  return {read_text(cert), read_text(key)};
}

// Redirects standard error (the log) into a file while it lives.
class LogCapture {
 public:
  LogCapture() : path_(dir_.file("log")) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~LogCapture() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  std::string text() const { return read_text(path_); }

 private:
  TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

// Polls cond for up to `limit`.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// What a test does with an established TLS connection.
using TlsServe = std::function<asio::awaitable<void>(reverseProxy::TlsHandshake, std::string remote)>;

// A TLS listener on 127.0.0.1:0 served by two threads.
class TlsTestServer {
 public:
  TlsTestServer(std::unique_ptr<reverseProxy::TlsListenerPolicy> policy, TlsServe serve)
      : policy_(std::move(policy)), serve_(std::move(serve)), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TlsTestServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::make_strand(io_), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      s.set_option(tcp::no_delay(true));
      std::string remote = net::address_text(s.remote_endpoint());
      asio::co_spawn(s.get_executor(), serve_one(std::move(s), remote), asio::detached);
    }
  }
  asio::awaitable<void> serve_one(tcp::socket s, std::string remote) {
    auto hs = co_await policy_->handshake(std::move(s), remote);
    if (hs.stream) co_await serve_(std::move(hs), remote);
  }

  std::unique_ptr<reverseProxy::TlsListenerPolicy> policy_;
  TlsServe serve_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

}  // namespace dorn::test
