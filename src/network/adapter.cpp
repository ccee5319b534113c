/*
 * Turns the system's adapter list into flat records, one for each IPv4 address. GetNICList fills a
 * per-thread adapter list, drops adapters by error or name, then formats the hardware address once
 * per adapter and passes its addresses through ipv4_of and dotted_decimal. An address that ipv4_of
 * refuses leaves no record.
 */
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
  // At most "255.255.255.255": always within the string's inline room.
  char text[16];
  char* p = text;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0) *p++ = '.';
    const unsigned v = a[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    // Tests the whole value, not the digit, so 105 keeps its middle zero while 7 gets no leading
    // one.
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return std::string(text, p);
}

std::string hardware_text(std::span<const std::uint8_t> hardware) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  if (hardware.empty()) return out;
  // Two digits per byte and a colon between: 6 bytes need 17 characters. Without the return above,
  // a size of zero would wrap around here.
  out.resize(hardware.size() * 3 - 1);
  char* p = out.data();
  for (std::size_t i = 0; i < hardware.size(); ++i) {
    if (i > 0) *p++ = ':';
    *p++ = digits[hardware[i] >> 4];
    *p++ = digits[hardware[i] & 0xF];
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
  // With no records the sequence stays absent although listed is true, so encode_json writes
  // "null", not "[]".
  if (!records.empty()) listing.interfaces = std::move(records);
  return listing;
}

}  // namespace dorn::network
