// Network interface enumeration: every adapter the system reports, with
// its name, hardware address and addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dorn::net {

struct AdapterAddress {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t size = 0;  // 4 or 16
  // Unicast addresses come with their on-link prefix; anycast ones without.
  bool has_prefix = false;
};

struct Adapter {
  std::string name;                    // as the system reports it
  std::vector<std::uint8_t> hardware;  // empty when the adapter has none
  std::vector<AdapterAddress> addresses;
  // Set when this adapter's addresses could not be read; `addresses` is
  // then empty.
  std::optional<std::string> address_error;
};

// All adapters in the system's order, whatever their state. Blocks; call
// it off the I/O threads. On failure returns false with the reason in
// `error`. Entries `out` already holds are reused for their capacity.
// On Linux each calling thread keeps a routing socket open for the next
// call.
bool list_adapters(std::vector<Adapter>& out, std::string& error);

}  // namespace dorn::net
