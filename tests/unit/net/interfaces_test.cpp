// The routing-socket adapter list against getifaddrs, on this machine and
// in a private network namespace with many kinds of interface in it.
#include "platform/net/interfaces.h"

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string_view>
#include <thread>

namespace dorn::net {
namespace {

// The listing as getifaddrs reports it: link entries first, each address
// under the interface its label names.
std::vector<Adapter> reference_list() {
  std::vector<Adapter> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    ADD_FAILURE() << "getifaddrs: " << std::strerror(errno);
    return out;
  }
  auto named = [&](std::string_view label) -> Adapter& {
    std::string_view name = label.substr(0, label.find(':'));
    for (auto& a : out)
      if (a.name == name) return a;
    out.push_back(Adapter{std::string(name), {}, {}, {}});
    return out.back();
  };
  for (ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_name == nullptr) continue;
    Adapter& adapter = named(e->ifa_name);
    if (e->ifa_addr == nullptr) continue;
    AdapterAddress a;
    a.has_prefix = e->ifa_netmask != nullptr;
    switch (e->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(e->ifa_addr);
        adapter.hardware.assign(ll->sll_addr, ll->sll_addr + std::min<std::size_t>(ll->sll_halen, 24));
        break;
      }
      case AF_INET:
        std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr, 4);
        a.size = 4;
        adapter.addresses.push_back(a);
        break;
      case AF_INET6:
        std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_addr, 16);
        a.size = 16;
        adapter.addresses.push_back(a);
        break;
      default:
        break;
    }
  }
  freeifaddrs(list);
  return out;
}

std::string describe(const std::vector<Adapter>& adapters) {
  std::ostringstream s;
  for (const Adapter& a : adapters) {
    s << a.name << " hw";
    for (auto b : a.hardware) s << ' ' << static_cast<int>(b);
    for (const AdapterAddress& addr : a.addresses) {
      s << " |" << (addr.has_prefix ? "" : " anycast");
      for (int i = 0; i < addr.size; ++i) s << ' ' << static_cast<int>(addr.bytes[i]);
    }
    s << '\n';
  }
  return s.str();
}

std::vector<Adapter> listed() {
  std::vector<Adapter> out;
  std::string error;
  EXPECT_TRUE(list_adapters(out, error)) << error;
  return out;
}

// Runs `body` on a thread of its own inside a fresh network namespace
// (only that thread moves; the namespace goes with it).
void in_namespace(const std::function<void()>& body) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  bool skipped = false;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skipped = true;
      return;
    }
    body();
  });
  t.join();
  if (skipped) GTEST_SKIP() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
}

// Feeds `commands` to `ip -batch` in the calling thread's namespace.
bool ip_batch(const std::string& commands) {
  FILE* p = popen("ip -batch - 2>&1", "w");
  if (p == nullptr) return false;
  std::fputs(commands.c_str(), p);
  return pclose(p) == 0;
}

TEST(Interfaces, SameAsGetifaddrsOnThisMachine) {
  const auto reference = reference_list();
  EXPECT_EQ(describe(listed()), describe(reference));
  // The socket kept open by the first call serves the next ones.
  EXPECT_EQ(describe(listed()), describe(reference));
}

TEST(Interfaces, SameAsGetifaddrsWithManyKindsOfInterface) {
  in_namespace([] {
    const std::string setup =
        "link set lo up\n"
        // Several IPv4 addresses, alias labels, IPv6 and an IPv4-mapped
        // IPv6 address between them.
        "tuntap add dev multi0 mode tap\n"
        "link set dev multi0 address 02:00:00:00:01:06\n"
        "addr add 10.2.0.1/24 dev multi0\n"
        "addr add fd00:2::1/64 dev multi0\n"
        "addr add 10.3.0.1/16 dev multi0 label multi0:1\n"
        "addr add ::ffff:10.5.0.1/96 dev multi0\n"
        "addr add 10.2.0.7/24 dev multi0\n"
        // No hardware address, a point-to-point address.
        "tuntap add dev nomac0 mode tun\n"
        "addr add 10.9.0.1 peer 10.9.0.2 dev nomac0\n"
        // Renamed with alias labels: the labels are cut to fit beside the
        // long new name and then name no interface.
        "tuntap add dev r mode tap\n"
        "addr add 10.6.0.1/24 dev r\n"
        "addr add 10.6.1.1/24 dev r label r:1\n"
        "addr add 10.6.2.1/24 dev r label r:22\n"
        "link set dev r name abcdefghijklmno\n"
        // A veth pair, one end up; a bridge without addresses.
        "link add vA type veth peer name vB\n"
        "link set vA up\n"
        "addr add 10.7.0.1/24 dev vA\n"
        "link add br0 type bridge\n";
    ASSERT_TRUE(ip_batch(setup));
    // Enough interfaces that the dumps take several reads.
    std::string many;
    for (int i = 0; i < 120; ++i) {
      many += "tuntap add dev t" + std::to_string(i) + " mode tap\n";
      many += "addr add 10.8." + std::to_string(i) + ".1/24 dev t" + std::to_string(i) + "\n";
      many += "addr add fd00:8:" + std::to_string(i) + "::1/64 dev t" + std::to_string(i) + "\n";
    }
    ASSERT_TRUE(ip_batch(many));

    const auto reference = reference_list();
    const auto got = listed();
    EXPECT_EQ(describe(got), describe(reference));

    // The cases above are really there.
    auto find = [&](std::string_view name) {
      return std::find_if(got.begin(), got.end(), [&](const Adapter& a) { return a.name == name; });
    };
    ASSERT_NE(find("nomac0"), got.end());
    EXPECT_TRUE(find("nomac0")->hardware.empty());
    ASSERT_EQ(find("nomac0")->addresses.size(), 1u);
    EXPECT_EQ(find("nomac0")->addresses[0].bytes[3], 1);  // its own address, not the peer's
    ASSERT_NE(find("abcdefghijklm"), got.end());
    EXPECT_TRUE(find("abcdefghijklm")->hardware.empty());
    ASSERT_NE(find("multi0"), got.end());
    EXPECT_EQ(find("multi0")->addresses.size(), 5u);  // three IPv4, two IPv6 (down: no link-local one)
    EXPECT_GE(got.size(), 127u);
  });
}

// A listing made right after a change shows it, whichever kind it is.
TEST(Interfaces, EachChangeShowsInTheNextListing) {
  in_namespace([] {
    ASSERT_TRUE(ip_batch("link set lo up\ntuntap add dev w0 mode tap\naddr add 10.1.0.1/24 dev w0\n"));
    EXPECT_EQ(describe(listed()), describe(reference_list()));
    const char* const changes[] = {
        "addr add 10.1.0.2/24 dev w0\n",
        "addr add 10.1.1.1/24 dev w0 label w0:1\n",
        "addr del 10.1.0.1/24 dev w0\n",
        "addr add fd00:1::1/64 dev w0\n",
        "addr add 10.1.2.1 peer 10.1.2.9 dev w0\n",
        "link set dev w0 address 02:00:00:00:00:09\n",
        "link set dev w0 name w1\n",
        "tuntap add dev w2 mode tun\n",
        "addr add 10.2.0.1/24 dev w2\n",
        "link del w2\n",
        "addr flush dev w1\n",
    };
    for (const char* change : changes) {
      const std::string before = describe(listed());
      ASSERT_TRUE(ip_batch(change)) << change;
      const std::string after = describe(listed());
      EXPECT_NE(after, before) << change;
      EXPECT_EQ(after, describe(reference_list())) << change;
      EXPECT_EQ(describe(listed()), after) << change;
    }
  });
}

TEST(Interfaces, ListingWhileInterfacesComeAndGo) {
  in_namespace([] {
    // Dumps that take several reads, so that changes can fall between them.
    std::string setup = "tuntap add dev keep0 mode tap\naddr add 10.1.0.1/24 dev keep0\n";
    for (int i = 0; i < 100; ++i) setup += "tuntap add dev s" + std::to_string(i) + " mode tap\n";
    ASSERT_TRUE(ip_batch(setup));
    std::atomic<bool> stop{false};
    std::string churn;
    for (int i = 0; i < 48; ++i) {
      churn += "tuntap add dev c" + std::to_string(i % 8) + " mode tap\n";
      churn += "addr add 10.4." + std::to_string(i % 8) + ".1/24 dev c" + std::to_string(i % 8) + "\n";
      churn += "link del c" + std::to_string(i % 8) + "\n";
    }
    // Started from this thread, so `ip` runs in this namespace; another
    // thread only feeds it.
    FILE* p = popen("ip -force -batch - >/dev/null 2>&1", "w");
    ASSERT_NE(p, nullptr);
    std::thread feeder([&] {
      std::fputs(churn.c_str(), p);
      pclose(p);
      stop = true;
    });
    int listings = 0;
    while (!stop || listings < 20) {
      std::vector<Adapter> out;
      std::string error;
      ASSERT_TRUE(list_adapters(out, error)) << error;
      const auto keep = std::find_if(out.begin(), out.end(), [](const Adapter& a) { return a.name == "keep0"; });
      ASSERT_NE(keep, out.end());
      ASSERT_EQ(keep->addresses.size(), 1u);
      ++listings;
    }
    feeder.join();
  });
}

}  // namespace
}  // namespace dorn::net
