// Test pieces for TLS listeners: keys and certificates made with the
// openssl tool, and an in-process listener on 127.0.0.1:0 that runs the
// listener policy's handshake and then a test's own serving.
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

#include "component/support.h"
#include "platform/net/stream.h"
#include "reverseProxy/tls_policy.h"

namespace dorn::test {

namespace asio = boost::asio;
using asio::ip::tcp;

// Keys and self-signed certificates (CN and SAN localhost) made by the
// openssl tool. Returns the PEM texts.
struct Pem {
  std::string cert;
  std::string key;
};

enum class KeyKind { rsa_pkcs8, rsa_pkcs1, rsa_pss, ec_sec1, ec_pkcs8, ed25519 };

inline Pem make_pem(const TempDir& dir, KeyKind kind, const std::string& tag) {
  std::string key = dir.file(tag + ".key"), cert = dir.file(tag + ".crt");
  std::string gen;
  switch (kind) {
    case KeyKind::rsa_pkcs8: gen = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key; break;
    case KeyKind::rsa_pkcs1:
      gen = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 | openssl pkey -traditional -out " + key;
      break;
    case KeyKind::rsa_pss: gen = "openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out " + key; break;
    case KeyKind::ec_sec1: gen = "openssl ecparam -name prime256v1 -genkey -noout -out " + key; break;
    case KeyKind::ec_pkcs8: gen = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key; break;
    case KeyKind::ed25519: gen = "openssl genpkey -algorithm ED25519 -out " + key; break;
  }
  run(gen);
  run("openssl req -x509 -new -key " + key + " -days 30 -subj /CN=localhost -addext subjectAltName=DNS:localhost -out " +
      cert);
  return {read_text(cert), read_text(key)};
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
