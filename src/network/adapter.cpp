#include "network/adapter.h"

#include <fmt/format.h>

#include <algorithm>

#include "log/log.h"
#include "platform/net/interfaces.h"

namespace dorn::network {

std::optional<std::array<std::uint8_t, 4>> ipv4_of(std::span<const std::uint8_t> address) {
  std::array<std::uint8_t, 4> v4;
  if (address.size() == 4) {
    std::copy_n(address.begin(), 4, v4.begin());
    return v4;
  }
  if (address.size() == 16 && std::all_of(address.begin(), address.begin() + 10, [](auto b) { return b == 0; }) &&
      address[10] == 0xFF && address[11] == 0xFF) {
    std::copy_n(address.begin() + 12, 4, v4.begin());
    return v4;
  }
  return std::nullopt;
}

std::string dotted_decimal(const std::array<std::uint8_t, 4>& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::string hardware_text(std::span<const std::uint8_t> hardware) {
  std::string out;
  for (std::uint8_t b : hardware) {
    if (!out.empty()) out += ':';
    fmt::format_to(std::back_inserter(out), "{:02x}", b);
  }
  return out;
}

Listing GetNICList() {
  Listing listing;
  // Kept per thread so that the adapters' buffers serve the next listing.
  thread_local std::vector<net::Adapter> adapters;
  std::string error;
  if (!net::list_adapters(adapters, error)) {
    log::to_stdout(fmt::format("getNetworkInterface: {}\n", error));
    listing.failure = "getNetworkInterface: " + error;
    return listing;
  }
  std::vector<INTERFACE> records;
  for (const net::Adapter& adapter : adapters) {
    // Checked before the name test, so the text shows for skipped adapters too.
    if (adapter.address_error) {
      log::to_stdout(fmt::format("getNetworkInterface: {}", *adapter.address_error));
      continue;
    }
    if (adapter.name.find("Loopback") != std::string::npos || adapter.name.find("vEthernet") != std::string::npos) {
      continue;
    }
    std::string mac = hardware_text(adapter.hardware);
    for (const net::AdapterAddress& address : adapter.addresses) {
      if (!address.has_prefix) continue;
      auto v4 = ipv4_of(std::span(address.bytes.data(), address.size));
      if (!v4) continue;
      records.push_back(INTERFACE{adapter.name, dotted_decimal(*v4), mac});
    }
  }
  listing.listed = true;
  if (!records.empty()) listing.interfaces = std::move(records);
  return listing;
}

}  // namespace dorn::network
