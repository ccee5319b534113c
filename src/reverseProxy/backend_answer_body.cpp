#include "reverseProxy/backend_answer_body.h"

#include <zlib.h>

#include <cstring>

namespace dorn::reverseProxy {

boost::system::error_code backend_error(http::BodyError e) {
  switch (e) {
    case http::BodyError::unexpected_eof: return BackendErrc::unexpected_eof;
    case http::BodyError::trailer_too_long: return BackendErrc::head_too_long;
    case http::BodyError::malformed_trailer: return BackendErrc::malformed_header;
    case http::BodyError::none:
    case http::BodyError::bad_chunk: break;
  }
  return BackendErrc::bad_chunk;
}

struct GzipDecoder::State {
  z_stream z{};
  bool started = false;
  bool any_input = false;
  bool member_done = false;
  unsigned char input[input_size];
};

GzipDecoder::GzipDecoder() = default;

GzipDecoder::~GzipDecoder() {
  if (state_ && state_->started) inflateEnd(&state_->z);
}

bool GzipDecoder::start() {
  state_ = std::make_unique<State>();
  std::memset(&state_->z, 0, sizeof state_->z);
  // 16 + MAX_WBITS: the gzip wrapper, not zlib's.
  state_->started = inflateInit2(&state_->z, 16 + MAX_WBITS) == Z_OK;
  return state_->started;
}

bool GzipDecoder::wants_input() const { return state_->z.avail_in == 0; }

boost::asio::mutable_buffer GzipDecoder::input_room() { return {state_->input, input_size}; }

void GzipDecoder::fed(std::size_t n) {
  state_->z.next_in = state_->input;
  state_->z.avail_in = static_cast<uInt>(n);
  if (n > 0) state_->any_input = true;
}

std::size_t GzipDecoder::decode(boost::asio::mutable_buffer out, boost::system::error_code& ec) {
  auto& z = state_->z;
  if (state_->member_done) {
    // Concatenated members decode as one stream.
    inflateReset(&z);
    state_->member_done = false;
  }
  z.next_out = static_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int r = inflate(&z, Z_NO_FLUSH);
  std::size_t produced = out.size() - z.avail_out;
  if (r == Z_STREAM_END) {
    state_->member_done = true;
  } else if (r != Z_OK && r != Z_BUF_ERROR) {
    ec = BackendErrc::bad_gzip;
    return 0;
  }
  return produced;
}

bool GzipDecoder::may_end() const { return !state_->any_input || state_->member_done; }

}  // namespace dorn::reverseProxy
