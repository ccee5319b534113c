#include "reverseProxy/trailer_fields.h"

#include <algorithm>

#include "platform/http/fields.h"

namespace dorn::reverseProxy {

std::vector<std::string> trailer_names(const std::vector<std::string>* values) {
  std::vector<std::string> out;
  http::for_each_list_element(values, [&](std::string_view piece) {
    std::string name = http::canonical_name(piece);
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  });
  return out;
}

}  // namespace dorn::reverseProxy
