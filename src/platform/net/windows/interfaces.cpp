#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <boost/system/system_category.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "platform/net/interfaces.h"

namespace dorn::net {
namespace {

std::string utf8_of(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

bool address_of(const SOCKET_ADDRESS& sa, AdapterAddress& out) {
  if (sa.lpSockaddr == nullptr) return false;
  switch (sa.lpSockaddr->sa_family) {
    case AF_INET: {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa.lpSockaddr);
      std::memcpy(out.bytes.data(), &in->sin_addr, 4);
      out.size = 4;
      return true;
    }
    case AF_INET6: {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa.lpSockaddr);
      std::memcpy(out.bytes.data(), &in6->sin6_addr, 16);
      out.size = 16;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool list_adapters(std::vector<Adapter>& out, std::string& error) {
  // The adapters Windows lists by default, connected or not; the hidden
  // NDIS helper interfaces (filters, WAN miniports) are not among them.
  constexpr ULONG flags = GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list can grow between the size query and the fetch; a few rounds
  // with the size the system asked for settle it.
  ULONG size = 16 * 1024;
  std::unique_ptr<unsigned char[]> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int round = 0; round < 4 && rc == ERROR_BUFFER_OVERFLOW; ++round) {
    buffer = std::make_unique<unsigned char[]>(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  out.clear();
  if (rc == ERROR_NO_DATA) return true;
  if (rc != NO_ERROR) {
    error = "GetAdaptersAddresses: " + boost::system::system_category().message(static_cast<int>(rc));
    return false;
  }
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get()); a != nullptr; a = a->Next) {
    Adapter adapter;
    adapter.name = utf8_of(a->FriendlyName);
    std::size_t hw = std::min<std::size_t>(a->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
    adapter.hardware.assign(a->PhysicalAddress, a->PhysicalAddress + hw);
    for (const auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      AdapterAddress address;
      if (!address_of(u->Address, address)) continue;
      address.has_prefix = true;  // every unicast entry carries OnLinkPrefixLength
      adapter.addresses.push_back(address);
    }
    // Anycast entries have no on-link prefix; they are listed as such so the
    // caller's unicast rule sees them like on every other system.
    for (const auto* any = a->FirstAnycastAddress; any != nullptr; any = any->Next) {
      AdapterAddress address;
      if (!address_of(any->Address, address)) continue;
      adapter.addresses.push_back(address);
    }
    out.push_back(std::move(adapter));
  }
  return true;
}

}  // namespace dorn::net
