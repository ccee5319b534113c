// The body decoder that both sides share, fed the same bytes whole and in
// pieces of one to a few bytes: the outcome must not depend on how the
// bytes arrived, data never exceeds the input, and a trailer that a client
// could take for more lines never comes out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/body_decoder.h"

using dorn::http::BodyDecoder;
using dorn::http::FieldRules;

namespace {

struct Outcome {
  std::string data;
  bool ended = false;
  dorn::http::BodyError error = dorn::http::BodyError::none;
  std::size_t rest = 0;
  dorn::http::HeaderMap trailer;
};

Outcome decode(BodyDecoder d, std::string_view in, std::size_t piece) {
  Outcome out;
  std::string buffered;
  std::size_t fed = 0;
  while (true) {
    std::size_t used = 0;
    auto next = d.advance(buffered, used);
    buffered.erase(0, used);
    if (next == BodyDecoder::Next::end || next == BodyDecoder::Next::failed) break;
    if (next == BodyDecoder::Next::data && !buffered.empty()) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffered.size(), d.data_due()));
      out.data.append(buffered, 0, n);
      buffered.erase(0, n);
      d.took(n);
      continue;
    }
    if (fed == in.size()) {
      d.input_ended();
      continue;
    }
    std::size_t n = std::min(piece, in.size() - fed);
    buffered.append(in.substr(fed, n));
    fed += n;
  }
  out.ended = d.at_end();
  out.error = d.error();
  out.rest = buffered.size() + (in.size() - fed);
  out.trailer = d.trailer();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the framing and the trailer rules, the second the
  // length of a length-framed body and the trailer limit.
  const std::uint8_t how = data[0], limit = data[1];
  const auto framing = static_cast<BodyDecoder::Framing>(how % 4);
  const FieldRules rules = (how & 4) ? FieldRules::answer : FieldRules::request;
  std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
  auto make = [&] { return BodyDecoder(framing, limit, rules, static_cast<std::size_t>(limit) * 8); };

  Outcome whole = decode(make(), in, in.size() + 1);
  if (whole.data.size() > in.size()) __builtin_trap();
  if (whole.ended == (whole.error != dorn::http::BodyError::none)) __builtin_trap();
  for (std::size_t piece : {std::size_t{1}, std::size_t{1} + (how >> 5)}) {
    Outcome split = decode(make(), in, piece);
    if (split.data != whole.data || split.ended != whole.ended || split.error != whole.error) __builtin_trap();
    if (whole.ended && split.rest != whole.rest) __builtin_trap();
    if (split.trailer.size() != whole.trailer.size()) __builtin_trap();
  }
  // Only an ended body's trailer is relayed.
  if (whole.ended)
    for (const auto& f : whole.trailer)
      for (const auto& v : f.values)
        if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) __builtin_trap();
  return 0;
}
