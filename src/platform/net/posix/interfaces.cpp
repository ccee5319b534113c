#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/net/interfaces.h"

namespace dorn::net {
namespace {

// getifaddrs names an IPv4 address by its label, which may carry an alias
// suffix ("eth0:1"); interface names themselves never hold a ':'.
std::string_view interface_of(const char* label) {
  std::string_view name(label);
  return name.substr(0, name.find(':'));
}

Adapter& adapter_named(std::vector<Adapter>& adapters, std::string_view name) {
  for (auto& a : adapters) {
    if (a.name == name) return a;
  }
  adapters.push_back(Adapter{std::string(name), {}, {}, {}});
  return adapters.back();
}

}  // namespace

bool list_adapters(std::vector<Adapter>& out, std::string& error) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    error = std::strerror(errno);
    return false;
  }
  out.clear();
  // The link entries come first, in the kernel's interface order, so the
  // first mention of a name fixes the adapter's place.
  for (ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_name == nullptr) continue;
    Adapter& adapter = adapter_named(out, interface_of(e->ifa_name));
    if (e->ifa_addr == nullptr) continue;
    switch (e->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(e->ifa_addr);
        // glibc gives link entries room for 24 address bytes, more than the
        // 8 that sockaddr_ll declares (tunnels report 16, InfiniBand 20).
        std::size_t n = std::min<std::size_t>(ll->sll_halen, 24);
        adapter.hardware.assign(ll->sll_addr, ll->sll_addr + n);
        break;
      }
      case AF_INET: {
        AdapterAddress a;
        const auto* in = reinterpret_cast<const sockaddr_in*>(e->ifa_addr);
        std::memcpy(a.bytes.data(), &in->sin_addr, 4);
        a.size = 4;
        a.has_prefix = e->ifa_netmask != nullptr;
        adapter.addresses.push_back(a);
        break;
      }
      case AF_INET6: {
        AdapterAddress a;
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(e->ifa_addr);
        std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
        a.size = 16;
        a.has_prefix = e->ifa_netmask != nullptr;
        adapter.addresses.push_back(a);
        break;
      }
      default:
        break;
    }
  }
  freeifaddrs(list);
  return true;
}

}  // namespace dorn::net
