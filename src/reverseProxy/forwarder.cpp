#include "reverseProxy/forwarder.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "log/log.h"
#include "log/quote.h"
#include "platform/http/fields.h"
#include "reverseProxy/forward_rules.h"
#include "reverseProxy/upgrade.h"

namespace dorn::reverseProxy {

namespace asio = boost::asio;

namespace {

// An answer body is copied through one buffer of at most 32768 bytes: as
// large as a shorter declared body, so a short answer costs a short
// allocation; one of unknown length starts at half and doubles once reads
// fill it.
constexpr std::size_t copy_buffer_min = 16384;
constexpr std::size_t copy_buffer_max = 32768;
constexpr std::size_t copy_buffer_inline = 2048;
// Declared bodies from this length on move in the kernel where both
// connections are plain (see Relay). At this length the move costs about
// what the copy costs (the first buffer's worth is copied either way);
// from twice as long on it costs clearly less.
constexpr std::uint64_t direct_body_min = 65536;

// Relays the back-end's answer to the client.
class Relay final : public AnswerHandler {
 public:
  Relay(AnswerWriter& w, const OutgoingRequest& sent, const ExchangeCancel& cancel)
      : w_(w), sent_(sent), cancel_(cancel) {}

  awaitable<void> on_answer(BackendAnswer& a) override {
    if (a.status == 101) {
      co_await switch_protocols(w_, sent_, a);
      co_return;
    }
    remove_hop_by_hop(a.header);
    bool streaming = a.header.get("Content-Type") == "text/event-stream" || !a.content_length.has_value();
    // The answer's fields move over; the back-end's map is not read again.
    auto& out = w_.header();
    out.append(std::move(a.header));
    if (!a.trailer_names.empty()) {
      std::string names;
      for (const auto& n : a.trailer_names) names.append(names.empty() ? "" : ", ").append(n);
      out.set("Trailer", names);
    }
    w_.write_status(a.status);

    if (streaming && co_await w_.flush()) {
      w_.abort();
      co_return;
    }
    std::size_t size = a.content_length ? static_cast<std::size_t>(std::clamp<std::uint64_t>(
                                              *a.content_length, 1, copy_buffer_max))
                                        : copy_buffer_min;
    // A short body is copied through room in this frame rather than a
    // buffer of its own.
    std::array<char, copy_buffer_inline> inline_room;
    std::unique_ptr<char[]> owned;
    char* buf = size <= inline_room.size() ? inline_room.data() : (owned.reset(new char[size]), owned.get());
    // A long body of declared length moves from the back-end's socket to
    // the client's in the kernel once the head is out and nothing of the
    // body is held here or buffered by the back-end client; short ones
    // are cheaper through the buffer.
    bool direct = !streaming && a.content_length && *a.content_length >= direct_body_min && a.trailer_names.empty();
    while (true) {
      std::uint64_t left = 0;
      asio::ip::tcp::socket* from = direct ? a.body->direct_source(left) : nullptr;
      if (from && w_.can_send_direct(left)) {
        direct = false;
        net::SpliceResult r = co_await w_.send_direct(*from, left);
        if (!r.unavailable) {
          a.body->direct_taken(r.taken, r.read_error);
          if (r.write_error) {
            w_.abort();
            co_return;
          }
          // The body's end, or how it broke off, is read below as for a
          // copied body.
        }
      }
      error_code ec;
      std::size_t n = co_await a.body->read_some(asio::buffer(buf, size), ec);
      if (n > 0) {
        if (co_await w_.write(asio::buffer(buf, n)) || (streaming && co_await w_.flush())) {
          w_.abort();
          co_return;
        }
      }
      if (!a.content_length && n == size && size < copy_buffer_max && !ec) {
        size *= 2;
        owned.reset(new char[size]);
        buf = owned.get();
      }
      if (ec == asio::error::eof) break;
      if (ec) {
        if (!cancel_.fired()) log::printf("forwarder: read error during body copy: {}", ec.message());
        w_.abort();
        co_return;
      }
    }
    const http::HeaderMap* trailer = a.trailer;
    if (!a.trailer_names.empty() || (trailer && !trailer->empty())) {
      // A flush sends the answer chunked, even a short one, so that the
      // trailer can follow.
      if (co_await w_.flush()) {
        w_.abort();
        co_return;
      }
      if (trailer)
        for (const auto& f : *trailer)
          for (const auto& v : f.values) w_.trailer().add(f.name, v);
    }
  }

 private:
  AnswerWriter& w_;
  const OutgoingRequest& sent_;
  const ExchangeCancel& cancel_;
};

}  // namespace

void proxy_error_answer(AnswerWriter& w, std::string_view description) {
  // Descriptions may hold what a client or a back-end sent.
  log::printf("http: proxy error: {}", log::escaped(description));
  w.write_status(502);
}

awaitable<void> Forwarder::forward(Request& req, AnswerWriter& w, ExchangeCancel& cancel) {
  OutgoingRequest out;
  out.method = req.method;
  out.path = join_path("", req.path);
  if (!req.raw_path.empty()) out.raw_path = join_path("", req.raw_path);
  out.raw_query = join_query("", req.raw_query);
  out.force_query = req.force_query;
  out.proto_major = req.proto_major;
  out.proto_minor = req.proto_minor;
  // Room for the fields added below (User-Agent, X-Forwarded-For, Te,
  // Connection and Upgrade), so that they cost no growth of the map.
  out.header.reserve(req.header.size() + 5);
  out.header = req.header;
  out.host = req.host;
  out.target_address = target_.address;
  // A declared length of zero means no body at all, which keeps the
  // request eligible for being sent again.
  if (!(req.content_length && *req.content_length == 0)) {
    out.body = req.body;
    out.content_length = req.content_length;
    if (!req.content_length) out.trailer_names = http::list_names(req.header.values("Trailer"));
  }
  if (!out.header.contains("User-Agent")) out.header.set("User-Agent", "");

  std::string upgrade = upgrade_protocol(out.header);
  if (!printable(upgrade)) {
    proxy_error_answer(w, fmt::format("client tried to switch to invalid protocol {}", log::quote(upgrade)));
    co_return;
  }
  bool te_trailers = req.header.has_token("Te", "trailers");
  remove_hop_by_hop(out.header);
  if (te_trailers) out.header.set("Te", "trailers");
  if (!upgrade.empty()) {
    out.header.set("Connection", "Upgrade");
    out.header.set("Upgrade", upgrade);
  }
  add_forwarded_for(out.header, req.remote_addr);

  Relay relay(w, out, cancel);
  if (BackendError err = co_await client_.round_trip(out, cancel, relay)) proxy_error_answer(w, describe(err));
}

awaitable<void> Forwarder::serve(Request& req, AnswerWriter& w) {
  using namespace asio::experimental::awaitable_operators;
  ExchangeCancel cancel;
  if (w.is_client_gone()) cancel.fire();
  // Where the writer calls back when the client goes away, no watcher task
  // is needed.
  struct Hook final : GoneCallback {
    explicit Hook(ExchangeCancel& c) : cancel(c) {}
    void client_gone() override { cancel.fire(); }
    ExchangeCancel& cancel;
  } hook(cancel);
  if (w.on_client_gone(&hook)) {
    struct Unhook {
      AnswerWriter& w;
      ~Unhook() { w.on_client_gone(nullptr); }
    } unhook{w};
    co_await forward(req, w, cancel);
    co_return;
  }
  std::exception_ptr fault;
  auto run = [&]() -> awaitable<void> {
    try {
      co_await forward(req, w, cancel);
    } catch (...) {
      fault = std::current_exception();
    }
  };
  // The watcher fires the cancellation when the client goes away, then
  // waits to be cancelled itself when serving ends, so that the exchange
  // always finishes on its own (seeing its connection closed).
  auto watch = [&]() -> awaitable<void> {
    co_await w.client_gone();
    // Serving already ended: the || cancelled the wait.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    cancel.fire();
    asio::steady_timer until_done(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await until_done.async_wait(asio::use_awaitable);
  };
  co_await (run() || watch());
  if (fault) std::rethrow_exception(fault);
}

}  // namespace dorn::reverseProxy
