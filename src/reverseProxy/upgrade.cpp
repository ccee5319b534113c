#include "reverseProxy/upgrade.h"

#include <array>

#include <fmt/format.h>

#include "log/quote.h"
#include "platform/http/fields.h"
#include "reverseProxy/forward_rules.h"
#include "reverseProxy/forwarder.h"
#include "reverseProxy/tunnel.h"

namespace dorn::reverseProxy {

namespace asio = boost::asio;

awaitable<void> switch_protocols(AnswerWriter& w, const OutgoingRequest& sent, BackendAnswer& answer) {
  std::string requested = upgrade_protocol(sent.header);
  std::string answered = upgrade_protocol(answer.header);
  if (!printable(answered)) {
    proxy_error_answer(w, fmt::format("backend tried to switch to invalid protocol {}", log::quote(answered)));
    co_return;
  }
  if (!http::iequals(requested, answered)) {
    proxy_error_answer(w, fmt::format("backend tried to switch protocol {} when {} was requested",
                                      log::quote(answered), log::quote(requested)));
    co_return;
  }
  if (!w.can_take_over()) {
    proxy_error_answer(w, "can't switch protocols: the client's connection (HTTP/2) cannot be taken over");
    co_return;
  }
  if (answer.upgraded == nullptr) {
    proxy_error_answer(w, "internal error: 101 switching protocols response with non-writable body");
    co_return;
  }
  // From here the back-end connection stays attached to the exchange's
  // cancellation, which closes it when the client goes away; the back-end
  // client closes it for good when the switch ends.
  UpgradedConnection& backend = *answer.upgraded;
  TakenOver taken = co_await w.take_over();
  if (taken.ec || !taken.stream) {
    error_code ec = taken.ec ? taken.ec : make_error_code(boost::system::errc::not_connected);
    proxy_error_answer(w, fmt::format("Hijack failed on protocol switch: {}", ec.message()));
    backend.close();
    co_return;
  }
  for (const auto& f : answer.header)
    for (const auto& v : f.values) w.header().add(f.name, v);

  std::string head = fmt::format("HTTP/{}.{} {:03d} {}\r\n", answer.proto_major, answer.proto_minor, answer.status,
                                 answer.reason);
  for (const auto* f : w.header().sorted()) {
    if (http::iequals(f->name, "Content-Length") || http::iequals(f->name, "Transfer-Encoding") ||
        http::iequals(f->name, "Trailer"))
      continue;
    for (const auto& v : f->values) http::append_field_line(head, f->name, v);
  }
  head.append("\r\n");
  // The taken-over stream writes straight to the connection, so writing
  // the head is also its flush; what the back-end sent behind its 101
  // leaves in the same write.
  std::array<asio::const_buffer, 2> parts{asio::buffer(head),
                                          asio::buffer(answer.upgraded_buffered.data(), answer.upgraded_buffered.size())};
  error_code ec;
  co_await taken.stream.visit([&](auto& client) { return client.write(parts, ec); });
  if (ec) {
    proxy_error_answer(w, fmt::format("response write: {}", ec.message()));
    taken.stream.close();
    backend.close();
    co_return;
  }
  co_await backend.tunnel(taken.stream, taken.buffered);
}

}  // namespace dorn::reverseProxy
