// A connection to a back-end as the back-end clients keep it, and how the
// plain client opens one (the TLS client's way is in backend_tls.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/read_buffer.h"
#include "platform/memory/block_cache.h"
#include "platform/net/stream.h"
#include "reverseProxy/backend_error.h"
#include "reverseProxy/exchange_cancel.h"

namespace dorn::reverseProxy {

// Answer heads are read through buffers of this size, kept per thread:
// most back-end connections serve one exchange, and a new one should not
// cost an allocation of its own.
using AnswerReadBlocks = memory::BlockCache<8192, 8>;

// One connection to a back-end over a stream of type S, with what it has
// read and not yet consumed.
template <class S>
struct BackendConnection {
  using Stream = S;

  std::unique_ptr<S> stream;
  std::uint16_t port = 0;
  bool reused = false;  // it has served an exchange before this one
  // The pool's bookkeeping, guarded by the pool's lock.
  bool idle = false;
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point idle_since;

  http::ReadBuffer<AnswerReadBlocks> in;
  std::string head;  // the request head, its room reused per exchange
};

// Opens s (a socket not yet open) as a TCP connection to 127.0.0.1:port:
// no-delay, keep-alive probes every keepalive, the outgoing receive buffer,
// within limit when there is one (else the system's own). A connection the
// cancellation closes meanwhile ends with its error.
boost::asio::awaitable<BackendError> connect_loopback(boost::asio::ip::tcp::socket& s, std::uint16_t port,
                                                      std::chrono::seconds keepalive,
                                                      std::optional<std::chrono::seconds> limit,
                                                      const ExchangeCancel& cancel);

// Peeks at one byte without waiting: success when one is there, would
// block when nothing is, else the end of the stream or the socket's error.
boost::system::error_code peek_one(boost::asio::ip::tcp::socket& s);

// The shared plain client's back-ends: TCP within 30 seconds, keep-alive
// probes every 30 seconds, and a request body that waits up to a second for
// "100 Continue".
struct PlainBackend {
  using Stream = net::TcpStream;
  static constexpr bool waits_for_continue = true;

  boost::asio::awaitable<BackendError> open(BackendConnection<Stream>& c, ExchangeCancel& cancel);
};

}  // namespace dorn::reverseProxy
