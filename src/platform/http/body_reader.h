// Reading an HTTP/1 body from a stream through its decoder: the loop that
// the listener's request body and the back-end client's answer body share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstddef>

#include "platform/http/body_decoder.h"
#include "platform/http/read_buffer.h"

namespace dorn::http {

// Reads the next body bytes into out, at most out.size() (not zero): from
// the buffered bytes first, else straight from the stream, so that a long
// body does not pass through the buffer. Returns 0 when the body has ended
// (decoder.at_end()), its framing failed (decoder.failed()), or reading the
// stream failed (ec set; the end of the stream is never reported here, the
// decoder judges it). Bytes behind the body stay buffered in in.
template <class Stream, class Blocks>
boost::asio::awaitable<std::size_t> read_body_some(Stream& stream, ReadBuffer<Blocks>& in, BodyDecoder& decoder,
                                                   boost::asio::mutable_buffer out, boost::system::error_code& ec) {
  ec = {};
  while (true) {
    std::size_t used = 0;
    BodyDecoder::Next next = decoder.advance(in.data(), used);
    in.consume(used);
    if (next == BodyDecoder::Next::end || next == BodyDecoder::Next::failed) co_return 0;
    std::size_t n = 0;
    if (next == BodyDecoder::Next::data) {
      boost::asio::mutable_buffer room(out.data(), static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), decoder.data_due())));
      if (!in.empty()) {
        n = in.copy_to(room);
      } else {
        n = co_await stream.read_some(room, ec);
      }
      if (n > 0) {
        decoder.took(n);
        co_return n;
      }
    } else {
      n = co_await stream.read_some(in.prepare(ReadBuffer<Blocks>::block_size), ec);
      in.commit(n);
    }
    if (ec == boost::asio::error::eof) {
      ec = {};
      decoder.input_ended();
    } else if (ec) {
      co_return 0;
    }
  }
}

}  // namespace dorn::http
