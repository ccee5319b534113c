#include "network/adapter.h"

#include <fmt/format.h>

#include <algorithm>

#include "log/log.h"
#include "network/json.h"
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
  // At most "255.255.255.255": always within the string's inline room.
  char text[16];
  char* p = text;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0) *p++ = '.';
    const unsigned v = a[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return std::string(text, p);
}

void append_hardware_text(std::string& out, std::span<const std::uint8_t> hardware) {
  static constexpr char digits[] = "0123456789abcdef";
  if (hardware.empty()) return;
  const std::size_t at = out.size();
  out.resize(at + hardware.size() * 3 - 1);
  char* p = out.data() + at;
  for (std::size_t i = 0; i < hardware.size(); ++i) {
    if (i > 0) *p++ = ':';
    *p++ = digits[hardware[i] >> 4];
    *p++ = digits[hardware[i] & 0xF];
  }
}

std::string hardware_text(std::span<const std::uint8_t> hardware) {
  std::string out;
  append_hardware_text(out, hardware);
  return out;
}

namespace {

// Enumerates the adapters into the calling thread's list, whose entries
// serve the next listing with their buffers. Null after a failure, which
// has gone to standard output and into `failure`.
const std::vector<net::Adapter>* adapters_now(std::string& failure) {
  thread_local std::vector<net::Adapter> adapters;
  std::string error;
  if (!net::list_adapters(adapters, error)) {
    log::to_stdout(fmt::format("getNetworkInterface: {}\n", error));
    failure = "getNetworkInterface: " + error;
    return nullptr;
  }
  return &adapters;
}

// Calls record(adapter, dotted address) for every listed address, in the
// listing's order.
template <class F>
void each_record(const std::vector<net::Adapter>& adapters, F&& record) {
  for (const net::Adapter& adapter : adapters) {
    // Checked before the name test, so the text shows for skipped adapters too.
    if (adapter.address_error) {
      log::to_stdout(fmt::format("getNetworkInterface: {}", *adapter.address_error));
      continue;
    }
    if (adapter.name.find("Loopback") != std::string::npos || adapter.name.find("vEthernet") != std::string::npos) {
      continue;
    }
    for (const net::AdapterAddress& address : adapter.addresses) {
      if (!address.has_prefix) continue;
      auto v4 = ipv4_of(std::span(address.bytes.data(), address.size));
      if (!v4) continue;
      record(adapter, dotted_decimal(*v4));
    }
  }
}

}  // namespace

Listing GetNICList() {
  Listing listing;
  const auto* adapters = adapters_now(listing.failure);
  if (adapters == nullptr) return listing;
  std::vector<INTERFACE> records;
  each_record(*adapters, [&](const net::Adapter& adapter, std::string ip) {
    records.push_back(INTERFACE{adapter.name, std::move(ip), hardware_text(adapter.hardware)});
  });
  listing.listed = true;
  if (!records.empty()) listing.interfaces = std::move(records);
  return listing;
}

bool GetNICListJSON(std::string& json, std::string& failure) {
  const auto* adapters = adapters_now(failure);
  if (adapters == nullptr) return false;
  // The last listing's length makes the text one allocation as a rule.
  thread_local std::size_t last_size = 256;
  thread_local std::string mac;
  json.clear();
  json.reserve(last_size);
  json += '[';
  each_record(*adapters, [&](const net::Adapter& adapter, const std::string& ip) {
    mac.clear();
    append_hardware_text(mac, adapter.hardware);
    append_interface_json(json, adapter.name, ip, mac);
  });
  if (json.size() == 1) {
    json = "null";
  } else {
    json += ']';
  }
  last_size = std::max<std::size_t>(json.size(), 16);
  return true;
}

}  // namespace dorn::network
