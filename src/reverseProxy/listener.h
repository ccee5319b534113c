// The proxy listeners: bind, accept, and serve every connection on a task
// of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "reverseProxy/exchange.h"

namespace dorn::reverseProxy {

class TlsListenerPolicy;

// Listens on port on every local address and serves HTTP/1.x with handler.
// Runs for the life of the listener; ends when accepting fails for good.
// When the port cannot be bound it logs "proxy listener :<port> not
// started: listen tcp :<port>: <error>" and ends.
boost::asio::awaitable<void> listen_and_serve(std::uint16_t port, Handler& handler);

// The same for a TLS route: after the bind, loads the key pair; when that
// fails, closes the socket again, logs "proxy listener :<port> not
// started: keystore <file>: <what is wrong with it>" and ends.
boost::asio::awaitable<void> listen_and_serve_tls(std::uint16_t port, std::string cert_path, std::string key_path,
                                                  Handler& handler);

// The accept loop on a bound acceptor; policy null for a plain route.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor, Handler& handler,
                                         std::shared_ptr<TlsListenerPolicy> policy);

// For tests: binds 127.0.0.1 on an ephemeral port, starts the accept loop
// on io and returns the port (0 when the bind failed). With a policy the
// route is a TLS route.
std::uint16_t serve_on_ephemeral_port(boost::asio::io_context& io, Handler& handler,
                                      std::shared_ptr<TlsListenerPolicy> policy = nullptr);

}  // namespace dorn::reverseProxy
