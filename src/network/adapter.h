// The interface listing: the host's IPv4 addresses with the name and
// hardware address of the adapter that carries each.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dorn::network {

// One listed address.
struct INTERFACE {
  std::string Name;        // the adapter's name as the system reports it
  std::string IpAddress;   // dotted decimal
  std::string MacAddress;  // lowercase hex pairs joined by ":", empty when none
};

// The listing's records; absent (not empty) when there is none.
using Interfaces = std::optional<std::vector<INTERFACE>>;

// What one listing hands to the waiting call: the records, or why the
// adapters could not be enumerated at all.
struct Listing {
  bool listed = false;
  Interfaces interfaces;
  std::string failure;
};

// Lists every adapter in the system's order, skipping those whose names
// hold "Loopback" or "vEthernet" (case-sensitive) and every address that
// is not IPv4 unicast. Failures go to standard output as
// "getNetworkInterface: ..." texts. Blocks: run it as a task of its own,
// off the I/O threads.
Listing GetNICList();

// The IPv4 address in 4-byte or IPv4-mapped 16-byte form.
std::optional<std::array<std::uint8_t, 4>> ipv4_of(std::span<const std::uint8_t> address);

std::string dotted_decimal(const std::array<std::uint8_t, 4>& address);

std::string hardware_text(std::span<const std::uint8_t> hardware);

}  // namespace dorn::network
