#include "reverseProxy/http1_answer.h"

#include <iterator>

#include <fmt/format.h>

#include "platform/http/date.h"
#include "platform/http/fields.h"
#include "platform/http/sniff.h"
#include "platform/http/status.h"
#include "platform/http/validate.h"
#include "platform/memory/thread_cache.h"
#include "reverseProxy/http1_error.h"
#include "reverseProxy/trailer_fields.h"

namespace dorn::reverseProxy {
namespace {

using KeptHeads = memory::ThreadCache<std::unique_ptr<std::string>, 8, HeadText>;

// A field line as it goes out: names that are not tokens are left out, a
// line break inside a value becomes a blank.
void append_field(std::string& out, std::string_view name, std::string_view value) {
  if (http::is_token(name)) http::append_field_line(out, name, value);
}

}  // namespace

HeadText::~HeadText() {
  // A head that grew large is not kept.
  if (!s_ || s_->capacity() > 4096) return;
  s_->clear();
  KeptHeads::give(std::move(s_));
}

std::string& HeadText::operator*() {
  if (!s_) {
    if (auto kept = KeptHeads::take()) {
      s_ = std::move(*kept);
    } else {
      s_ = std::make_unique<std::string>();
      s_->reserve(512);
    }
  }
  return *s_;
}

Http1Answer::Http1Answer(const http::RequestHead& req, const http::RequestHeadInfo& info)
    : http11_(req.proto_major > 1 || (req.proto_major == 1 && req.proto_minor >= 1)),
      head_method_(req.method == "HEAD"),
      keep_alive_10_(info.keep_alive_10),
      close_(info.close) {}

bool Http1Answer::body_allowed() const { return http::body_allowed_for_status(status_); }

bool Http1Answer::hold(std::string_view bytes) {
  if (held_ + bytes.size() > hold_back) return false;
  std::memcpy(held_bytes_.data() + held_, bytes.data(), bytes.size());
  held_ += bytes.size();
  return true;
}

void Http1Answer::prepare(std::string_view more, bool complete, Write& out) {
  std::string_view held(held_bytes_.data(), held_);
  if (!head_sent_) {
    std::string first;
    std::string_view sniff_bytes = held.substr(0, http::sniff_length);
    if (sniff_bytes.size() < http::sniff_length && !more.empty()) {
      first.assign(sniff_bytes);
      first.append(more.substr(0, http::sniff_length - sniff_bytes.size()));
      sniff_bytes = first;
    }
    build_head(complete ? Framing::complete : Framing::stream, sniff_bytes, held.size() + more.size());
    head_sent_ = true;
    out.bufs[out.count++] = boost::asio::buffer(*head_);
  }
  std::uint64_t total = held.size() + more.size();
  if (declared_length_ && written_ + total > *declared_length_) {
    // Never send past the announced length; the rest is refused.
    std::uint64_t room = *declared_length_ - written_;
    if (held.size() > room) {
      held = held.substr(0, room);
      more = {};
    } else {
      more = more.substr(0, room - held.size());
    }
    total = held.size() + more.size();
    out.refused = make_error_code(Http1Error::content_length_exceeded);
  }
  written_ += total;
  if (head_method_ || !body_allowed()) total = 0;
  if (total > 0) {
    if (chunked_) {
      out.chunk_line.emplace(total);
      out.bufs[out.count++] = boost::asio::buffer(out.chunk_line->text());
    }
    if (!held.empty()) out.bufs[out.count++] = boost::asio::buffer(held.data(), held.size());
    if (!more.empty()) out.bufs[out.count++] = boost::asio::buffer(more.data(), more.size());
    if (chunked_) out.bufs[out.count++] = boost::asio::buffer(http::chunk_end);
  }
  held_ = 0;
}

void Http1Answer::prepare_head_only(Write& out) {
  build_head(Framing::none, {});
  head_sent_ = true;
  out.bufs[out.count++] = boost::asio::buffer(*head_);
  if (held_ > 0) out.bufs[out.count++] = boost::asio::buffer(held_bytes_.data(), held_);
  held_ = 0;
}

std::string_view Http1Answer::prepare_end() {
  if (declared_length_ && written_ < *declared_length_) close_ = true;
  if (!chunked_) return {};
  std::string& end = *head_;
  end.clear();
  http::append_last_chunk(end, [&](auto emit) {
    for_each_trailer_field(declared_trailers_, header_, trailer_,
                           [&](const std::string& name, const std::vector<std::string>& values) {
                             if (http::is_token(name))
                               for (const auto& v : values) emit(name, v);
                           });
  });
  return end;
}

bool Http1Answer::can_send_direct(std::uint64_t count) const {
  if (!head_sent_ || held_ > 0 || chunked_ || close_delimited_ || head_method_) return false;
  return body_allowed() && declared_length_ && *declared_length_ - written_ >= count;
}

// Builds the status line and fields into the head text, deciding the
// framing. first: the first body bytes, for content sniffing; body_size:
// the whole body when framing is complete.
void Http1Answer::build_head(Framing framing, std::string_view first, std::size_t body_size) {
  std::string& h = *head_;
  h.assign(http11_ ? "HTTP/1.1 " : "HTTP/1.0 ");
  h += http::status_line_text(status_);
  h += "\r\n";

  bool body_ok = http::body_allowed_for_status(status_);
  header_.erase("Transfer-Encoding");
  if (header_.has_token("Connection", "close")) close_ = true;

  declared_trailers_ = trailer_names(header_.values("Trailer"));

  const auto* cl = header_.values("Content-Length");
  std::size_t auto_length = 0;
  bool set_length = false;
  if (framing != Framing::none) {
    if (cl) {
      declared_length_ = http::parse_content_length(*cl);
      if (!declared_length_) close_ = true;  // the client cannot tell where this body ends
    } else if (framing == Framing::complete && declared_trailers_.empty() && trailer_.empty() && body_ok &&
               (!head_method_ || body_size > 0)) {
      set_length = true;
      auto_length = body_size;
    } else if (!body_ok || head_method_) {
      // no body follows
    } else if (http11_) {
      chunked_ = true;
    } else {
      close_delimited_ = true;
    }
  }

  bool sniff = body_ok && !first.empty() && !header_.contains("Content-Type") &&
               !header_.contains("Content-Encoding") && !header_.contains("Transfer-Encoding");

  for (const auto& f : header_) {
    if (http::iequals(f.name, "Connection") && (close_ || close_delimited_)) continue;
    for (const auto& v : f.values) append_field(h, f.name, v);
  }
  if (!header_.contains("Date")) {
    h += "Date: ";
    h += http::imf_fixdate_now();
    h += "\r\n";
  }
  if (sniff) {
    h += "Content-Type: ";
    h += http::sniff_content_type(first);
    h += "\r\n";
  }
  if (set_length) fmt::format_to(std::back_inserter(h), "Content-Length: {}\r\n", auto_length);
  if (chunked_) h += "Transfer-Encoding: chunked\r\n";
  if (framing != Framing::none) {
    if ((close_ || close_delimited_) && http11_)
      h += "Connection: close\r\n";
    else if (keep_alive_10_ && !close_ && !close_delimited_ && !header_.contains("Connection"))
      h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";
}


}  // namespace dorn::reverseProxy
