// What a listener hands to a route's handler for one request, and the
// answer writer through which the handler answers. Implemented by the
// HTTP/1.x and HTTP/2 connection handling; used by the Forwarder.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/header_map.h"
#include "platform/http/request_head.h"
#include "platform/net/splice.h"
#include "platform/net/any_stream.h"

namespace dorn::reverseProxy {

using boost::asio::awaitable;
using boost::system::error_code;

// A body stream, read as the reader asks for it; never held whole.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to buf.size() bytes (at least one); returns 0 with ec set at
  // the end (boost::asio::error::eof) or on failure.
  virtual awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf, error_code& ec) = 0;
  // Trailer fields of a chunked body; complete once read_some gave eof.
  virtual const http::HeaderMap* trailer() const { return nullptr; }

  // A body of known length whose remaining bytes all still wait on a plain
  // socket, none of them buffered or decoded: that socket, with the number
  // of bytes left in left, so that they can be moved without reading them
  // here. Null when the body is not of that kind (or nothing is left).
  virtual boost::asio::ip::tcp::socket* direct_source(std::uint64_t& left) {
    (void)left;
    return nullptr;
  }
  // Accounts for n bytes taken from direct_source's socket; ec tells why
  // the taking stopped short (eof: the socket ended), empty when it did
  // not. read_some goes on from there.
  virtual void direct_taken(std::uint64_t n, error_code ec) {
    (void)n;
    (void)ec;
  }
};

// The negotiated TLS state of a connection on a TLS route.
struct TlsState {
  int version = 0;                // e.g. TLS1_2_VERSION
  std::uint16_t cipher_suite = 0;  // IANA code
  std::string alpn;               // "h2", "http/1.1" or empty
};

// A request as the listener hands it to the handler: what its head says,
// and what the connection adds.
struct Request : http::RequestHead {
  Body* body = nullptr;    // never null; at its end at once when there is none
  std::string remote_addr; // host:port, IPv6 host in brackets
  const TlsState* tls = nullptr;  // null on plain routes
};

// What on_client_gone() calls.
class GoneCallback {
 public:
  virtual void client_gone() = 0;

 protected:
  ~GoneCallback() = default;
};

// The client's connection handed out by a take-over.
struct TakenOver {
  error_code ec;           // set when the take-over failed
  net::AnyStream stream;   // plain or TLS, as the route has it
  std::string buffered;    // bytes the client already sent, unread
};

class AnswerWriter {
 public:
  virtual ~AnswerWriter() = default;

  // Filled before the status is written. The names listed in its "Trailer"
  // field when the header goes out are declared trailers: their values in
  // this map when the answer completes are sent after the body, unless the
  // trailer map holds the name.
  virtual http::HeaderMap& header() = 0;
  // Fields sent after the body (HTTP/1.1: only on a chunked body; HTTP/2:
  // a final HEADERS frame), whether declared or not. Which fields go out,
  // and with which values, is for_each_trailer_field's rule
  // (trailer_fields.h), the same for every writer.
  virtual http::HeaderMap& trailer() = 0;

  // Writes the status once; later calls have no effect.
  virtual void write_status(int code) = 0;
  // Writes body bytes (status 200 first when none was written).
  virtual awaitable<error_code> write(boost::asio::const_buffer data) = 0;
  // Sends the header if still held and every body byte buffered so far.
  virtual awaitable<error_code> flush() = 0;

  // Whether the next count body bytes can go from a plain socket straight
  // to the client (send_direct): a plain HTTP/1.x connection whose head
  // has gone out with nothing held back, on an answer of that declared
  // length or more.
  virtual bool can_send_direct(std::uint64_t count) const {
    (void)count;
    return false;
  }
  // Moves the next count body bytes from `from` to the client in the
  // kernel; a failed write ends the connection as a failed write() does.
  // Only where can_send_direct(count) holds.
  virtual awaitable<net::SpliceResult> send_direct(boost::asio::ip::tcp::socket& from, std::uint64_t count) {
    (void)from;
    (void)count;
    net::SpliceResult r;
    r.unavailable = true;
    co_return r;
  }

  // Completes when the client has gone away or serving the request ended;
  // cancellable (use it with the || operator to cancel other work).
  virtual awaitable<void> client_gone() = 0;
  virtual bool is_client_gone() const = 0;

  // Has fn called once, on the request's executor, when the client goes
  // away before serving ends, so that no task need wait for it; null takes
  // the call back. False when the writer does not offer it: then wait with
  // client_gone().
  virtual bool on_client_gone(GoneCallback* fn) {
    (void)fn;
    return false;
  }

  // Ends the exchange at once without completing the answer: HTTP/1.x
  // closes the connection, HTTP/2 resets the stream with INTERNAL_ERROR.
  virtual void abort() = 0;

  // HTTP/1.x: hands out the connection (status and fields written so far
  // are flushed first). A second call, or any call on HTTP/2, fails.
  virtual bool can_take_over() const = 0;
  virtual awaitable<TakenOver> take_over() = 0;
};

// Serves requests of one route. Called concurrently for every request of
// the route. An exception escaping serve() is an unexpected fault: the
// listener logs it and closes the connection (or resets the stream).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual awaitable<void> serve(Request& req, AnswerWriter& w) = 0;
};

}  // namespace dorn::reverseProxy
