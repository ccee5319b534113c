#include "reverseProxy/backend_client.h"

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "reverseProxy/backend_connection.h"
#include "reverseProxy/backend_exchange.h"
#include "reverseProxy/backend_pool.h"
#include "reverseProxy/backend_tls.h"

namespace dorn::reverseProxy {

namespace asio = boost::asio;

namespace {

// A back-end client of one kind (PlainBackend, TlsBackend): its pool, and
// when a request goes out a second time.
template <class Kind>
class Client final : public BackendClient {
 public:
  using Conn = BackendConnection<typename Kind::Stream>;

  template <class... KindArgs>
  Client(std::size_t total, std::optional<std::chrono::steady_clock::duration> idle_timeout, KindArgs&&... args)
      : kind_(std::forward<KindArgs>(args)...), pool_(std::make_shared<Pool<Conn>>(total, idle_timeout)) {}
  ~Client() override { pool_->close_all(); }

  std::size_t idle_connections() const override { return pool_->idle_count(); }

  awaitable<BackendError> round_trip(OutgoingRequest& req, ExchangeCancel& cancel, AnswerHandler& handler) override {
    std::uint16_t port = target_port(req.target_address);
    // The client sees its answer complete before this frame has put the
    // connection back; the pool must outlive a client dropped meanwhile.
    std::shared_ptr<Pool<Conn>> pool = pool_;
    auto ex = co_await asio::this_coro::executor;
    const asio::execution_context* home = &ex.context();
    while (true) {
      if (cancel.fired()) co_return BackendErrc::cancelled;
      std::shared_ptr<Conn> conn = pool->take(port, home);
      if (!conn) {
        conn = std::make_shared<Conn>();
        conn->port = port;
        BackendError err = co_await kind_.open(*conn, cancel);
        if (err) {
          cancel.detach();
          co_return err;
        }
      }
      Attempt a = co_await exchange(*conn, req, cancel, handler, Kind::waits_for_continue);
      cancel.detach();
      if (!a.error) {
        if (a.reusable)
          pool->put(std::move(conn));
        else
          conn->stream->close();
        co_return BackendError();
      }
      conn->stream->close();
      if (cancel.fired()) co_return BackendErrc::cancelled;
      // A kept connection the back-end had already given up on: send a
      // request without body again where that cannot do harm twice.
      bool again = conn->reused && req.body == nullptr && (a.nothing_written || (req.idempotent() && a.no_answer));
      if (!again) co_return a.error;
    }
  }

 private:
  Kind kind_;
  std::shared_ptr<Pool<Conn>> pool_;
};

// At most this many idle connections in all for the plain client; the TLS
// clients have no such limit.
constexpr std::size_t plain_idle_total = 100;

}  // namespace

BackendClient& BackendClient::shared_plain() {
  // Never destroyed: exit() must not close pooled sockets under the I/O
  // threads still running.
  static auto* client = new Client<PlainBackend>(plain_idle_total, plain_idle_timeout);
  return *client;
}

std::unique_ptr<BackendClient> BackendClient::make_plain(std::chrono::steady_clock::duration idle_timeout) {
  return std::make_unique<Client<PlainBackend>>(plain_idle_total, idle_timeout);
}

std::unique_ptr<BackendClient> BackendClient::make_tls(BackendTlsSettings settings) {
  return std::make_unique<Client<TlsBackend>>(SIZE_MAX, std::nullopt, std::move(settings));
}

}  // namespace dorn::reverseProxy
