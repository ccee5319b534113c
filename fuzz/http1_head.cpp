// The request-head acceptance of the proxy listeners. Besides not
// crashing, an accepted head must frame its body one way only, and a
// refused one must get one of the fixed answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/request_head.h"
#include "reverseProxy/http1_rejections.h"

using namespace dorn::http;
using dorn::reverseProxy::rejection_answer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Searching in pieces must find the same end as searching the whole.
  std::size_t whole = find_head_end(in);
  std::size_t searched = 0, found = 0;
  for (std::size_t cut = 1; cut <= in.size(); cut += 7) {
    found = find_head_end(in.substr(0, cut), searched);
    if (found) break;
    searched = cut;
  }
  if (!found) found = find_head_end(in, searched);
  if (found != whole) __builtin_trap();

  std::string_view head = whole ? in.substr(0, whole) : in;
  RequestHead req;
  RequestHeadInfo info;
  RequestHeadError r = parse_request_head(head, req, info);
  if (r != RequestHeadError::none) {
    if (!rejection_answer(r).starts_with("HTTP/1.1 ")) __builtin_trap();
    return 0;
  }
  // One framing only: chunked requests carry no length, and a length is a
  // single value.
  if (info.chunked && (req.content_length || req.header.contains("Content-Length"))) __builtin_trap();
  if (req.header.contains("Transfer-Encoding")) __builtin_trap();
  if (auto* cl = req.header.values("Content-Length"); cl && cl->size() != 1) __builtin_trap();
  if (req.header.contains("Host")) __builtin_trap();
  for (const auto& f : req.header) {
    for (const auto& v : f.values)
      for (unsigned char c : v)
        if (c == '\r' || c == '\n' || c == 0) __builtin_trap();
  }
  return 0;
}
