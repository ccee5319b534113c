// gRPC message framing and request decoding: the header tests, the
// method path, grpc-timeout, the 5-byte prefix, grpc-message encoding and
// the three request messages of the Device service.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "grpc/protobuf/systeminfo.pb.h"
#include "platform/rpc/wire.h"

using namespace dorn::rpc;

namespace {

template <class M>
void decode(std::string_view bytes) {
  M m;
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return;
  // What decodes must encode again and decode to the same message.
  std::string again = m.SerializeAsString();
  M m2;
  if (!m2.ParseFromString(again) || m2.SerializeAsString() != again) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  is_grpc_content_type(in);
  if (auto p = split_method_path(in)) {
    // Both parts are views into the path, cut at its last "/".
    if (p->method.find('/') != std::string_view::npos) __builtin_trap();
    if (p->service.data() < in.data() || p->method.data() + p->method.size() > in.data() + in.size()) __builtin_trap();
  }
  if (auto t = parse_timeout(in); t && t->count() < 0) __builtin_trap();

  std::string enc = percent_encode(in);
  for (unsigned char c : enc)
    if (c < 0x20 || c > 0x7E) __builtin_trap();

  // A whole request body: prefix and message, as the server reads it.
  if (size >= message_prefix_size) {
    MessagePrefix p = read_prefix(data);
    std::uint8_t back[message_prefix_size];
    write_prefix(back, p.flag, p.length);
    if (std::memcmp(back, data, message_prefix_size) != 0) __builtin_trap();
    std::string_view body = in.substr(message_prefix_size);
    if (p.length < body.size()) body = body.substr(0, p.length);
    switch (p.flag % 3) {
      case 0: decode<com::mavo::zq::dorn::ScanDeviceRequest>(body); break;
      case 1: decode<com::mavo::zq::dorn::GetNetworkInterface>(body); break;
      default: decode<com::mavo::zq::dorn::SendWOLRequest>(body); break;
    }
  }
  return 0;
}
