/*
 * Works out from an answer's head where its body ends and whether the connection must close after
 * it. exchange calls frame_answer once the interim answers are past, and builds the AnswerBody
 * from the result. The order of the branches matters: status and method come before
 * Transfer-Encoding, and that before Content-Length.
 */
#include "reverseProxy/backend_exchange.h"

#include "platform/http/fields.h"

namespace dorn::reverseProxy {

BackendError frame_answer(const OutgoingRequest& req, bool asked_gzip, BackendAnswer& ans, AnswerFraming& out) {
  using Framing = http::BodyDecoder::Framing;
  auto& h = ans.header;
  out.close = h.has_token("Connection", "close") ||
              (ans.proto_major == 1 && ans.proto_minor == 0 && !h.has_token("Connection", "keep-alive"));

  std::optional<std::uint64_t> declared;
  if (const auto* cl = h.values("Content-Length")) {
    declared = http::parse_content_length(*cl);
    // Checked ahead of the status, so an invalid length fails even a 204.
    if (!declared) return BackendErrc::bad_content_length;
  }

  if (ans.status == 101) {
    out.framing = Framing::none;
    out.upgrade = !h.get("Upgrade").empty() && h.has_token("Connection", "Upgrade");
  } else if (req.method == "HEAD" || ans.status == 204 || ans.status == 304) {
    out.framing = Framing::none;
    // A HEAD answer with "Content-Length: 500" keeps 500 although no body follows.
    ans.content_length = req.method == "HEAD" ? declared : std::optional<std::uint64_t>(0);
  } else if (const auto* te = h.values("Transfer-Encoding")) {
    if (!h.has_token("Transfer-Encoding", "chunked")) {
      BackendError e(BackendErrc::unsupported_transfer_encoding);
      e.detail = te->empty() ? std::string() : te->front();
      return e;
    }
    out.framing = Framing::chunked;
    // Chunked framing wins over a declared length, so the handler must not see both.
    h.erase("Content-Length");
    ans.trailer_names = http::list_names(h.values("Trailer"));
  } else if (declared) {
    out.framing = Framing::length;
    out.length = *declared;
    ans.content_length = declared;
  } else {
    out.framing = Framing::until_close;
    // Only the end of the connection marks the end of this body.
    out.close = true;
  }

  out.gunzip = asked_gzip && out.framing != Framing::none && !(out.framing == Framing::length && out.length == 0) &&
               http::iequals(h.get("Content-Encoding"), "gzip");
  // The declared length counted compressed bytes, and the decoded size is not known yet.
  if (out.gunzip) {
    h.erase("Content-Encoding");
    h.erase("Content-Length");
    ans.content_length.reset();
  }
  return {};
}

template awaitable<Attempt> exchange(BackendConnection<net::TcpStream>&, OutgoingRequest&, ExchangeCancel&,
                                     AnswerHandler&, bool);
template awaitable<Attempt> exchange(BackendConnection<net::TlsStream>&, OutgoingRequest&, ExchangeCancel&,
                                     AnswerHandler&, bool);

}  // namespace dorn::reverseProxy
