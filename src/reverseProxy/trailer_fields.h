// Which trailer fields an answer ends with: the one rule that the HTTP/1.x
// and HTTP/2 answer writers follow (and any stand-in for them), so that a
// trailer reaches a client the same way over either protocol.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/header_map.h"

namespace dorn::reverseProxy {

// The names that the values of a "Trailer" field list (null: none), split
// at every ",", blanks and tabs trimmed, in canonical form, each once, in
// the order first listed.
std::vector<std::string> trailer_names(const std::vector<std::string>* values);

// Calls emit(name, values) for every trailer field of an answer, given the
// names declared when its header went out, its header map and its trailer
// map (AnswerWriter::header() and trailer()) as they stand when it
// completes:
//   1. each declared name, with its values in the trailer map when that
//      holds the name, else with its values in the header map;
//   2. every other field of the trailer map, in its order.
// A name with no values is skipped, and no name comes twice: a back-end's
// trailer value relayed through the trailer map goes out once, whether its
// name was declared or not.
template <class Emit>
void for_each_trailer_field(const std::vector<std::string>& declared, const http::HeaderMap& header,
                            const http::HeaderMap& trailer, Emit&& emit) {
  for (const auto& name : declared) {
    const auto* values = trailer.values(name);
    if (values == nullptr) values = header.values(name);
    if (values != nullptr && !values->empty()) emit(name, *values);
  }
  for (const auto& f : trailer) {
    bool was_declared = false;
    for (const auto& name : declared) was_declared = was_declared || http::iequals(name, f.name);
    if (!was_declared && !f.values.empty()) emit(f.name, f.values);
  }
}

}  // namespace dorn::reverseProxy
