#include "reverseProxy/trailer_fields.h"

#include <algorithm>

namespace dorn::reverseProxy {

std::vector<std::string> trailer_names(const std::vector<std::string>* values) {
  std::vector<std::string> out;
  if (values == nullptr) return out;
  for (std::string_view v : *values) {
    while (true) {
      auto comma = v.find(',');
      auto piece = v.substr(0, comma);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
      if (!piece.empty()) {
        std::string name = http::canonical_name(piece);
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace dorn::reverseProxy
