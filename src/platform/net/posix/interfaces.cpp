// The adapter list read straight from the kernel's routing socket: one
// link dump for names and hardware addresses and one address dump, on a
// socket each thread keeps open. The result is the one getifaddrs gives
// (the same adapters in the same order, the same names, hardware bytes and
// addresses) without its socket per call, the per-link IPv6 counters it
// asks for and never uses, and its allocations.
//
// Each thread also listens to the kernel's link and address change
// messages. A listing is dumped again only when a change message has
// arrived since the last dump; otherwise the last one is handed out. The
// kernel queues a change message before the change is reported done to
// whoever made it, so a change that finished before a listing starts is
// always seen by it, and the answer is the one a fresh dump would give.
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/net/interfaces.h"

namespace dorn::net {
namespace {

// An address's label may carry an alias suffix ("eth0:1"); interface
// names themselves never hold a ':'.
std::string_view interface_of(std::string_view label) { return label.substr(0, label.find(':')); }

// Text of a string attribute: up to its first NUL.
std::string_view attribute_text(const rtattr* a) {
  const char* p = static_cast<const char*>(RTA_DATA(a));
  return {p, strnlen(p, RTA_PAYLOAD(a))};
}

Adapter& adapter_named(std::vector<Adapter>& adapters, std::size_t& used, std::string_view name) {
  for (std::size_t i = 0; i < used; ++i) {
    if (adapters[i].name == name) return adapters[i];
  }
  // Entries past `used` are kept from earlier listings for their capacity.
  if (used == adapters.size()) adapters.emplace_back();
  Adapter& a = adapters[used++];
  a.name.assign(name);
  a.hardware.clear();
  a.addresses.clear();
  a.address_error.reset();
  return a;
}

// getifaddrs takes a hardware address only when it fits its link entry,
// and reports no more than 24 of its bytes.
constexpr std::size_t link_address_room = 36;
constexpr std::size_t link_address_reported = 24;
// Longest name getifaddrs accepts from a link entry, its NUL included.
constexpr std::size_t name_room = 16;

enum class Outcome { done, retry, failed };

// One routing socket per thread, opened on first use and reopened after a
// failure. Connected to the kernel, so no other sender can reach it.
class RouteSocket {
 public:
  ~RouteSocket() {
    close_socket();
    close_watch();
  }

  Outcome list(std::vector<Adapter>& out, std::string& error) {
    if (current_ && next_change() == Change::none) {
      out = last_;
      return Outcome::done;
    }
    current_ = false;
    if (fd_ < 0 && !open_socket(error)) return Outcome::failed;
    // Whatever is queued now happened before this dump, which sees it.
    const bool watching = watch();
    used_ = 0;
    links_.clear();
    Outcome o = dump(RTM_GETLINK, out, error);
    if (o == Outcome::done) o = dump(RTM_GETADDR, out, error);
    out.resize(used_);
    if (o == Outcome::done && watching) {
      last_ = out;
      current_ = true;
    }
    return o;
  }

 private:
  struct Link {
    int index;
    std::size_t adapter;  // position in the result; npos when nameless
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static constexpr std::size_t slots = 2;

  bool open_socket(std::string& error) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) {
      error = std::strerror(errno);
      return false;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != 0) {
      error = std::strerror(errno);
      close_socket();
      return false;
    }
    if (!buffer_) buffer_ = std::make_unique<char[]>(slots * buffer_size_);
    return true;
  }

  void close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Opens the change socket on first use and empties it. False when there
  // is none, and every listing then dumps.
  bool watch() {
    if (watch_fd_ < 0) {
      watch_fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
      if (watch_fd_ < 0) return false;
      sockaddr_nl groups{};
      groups.nl_family = AF_NETLINK;
      groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
      if (::bind(watch_fd_, reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) {
        close_watch();
        return false;
      }
    }
    for (;;) {
      switch (next_change()) {
        case Change::none:
          return true;
        case Change::some:
          break;
        case Change::unknown:
          close_watch();
          return false;
      }
    }
  }

  void close_watch() {
    if (watch_fd_ >= 0) ::close(watch_fd_);
    watch_fd_ = -1;
  }

  // Takes one change message off the change socket. Messages lost to an
  // overflow count as a change.
  enum class Change { none, some, unknown };
  Change next_change() {
    for (;;) {
      char byte;
      const ssize_t n = ::recv(watch_fd_, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC);
      if (n >= 0 || errno == ENOBUFS) return Change::some;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Change::none;
      return Change::unknown;
    }
  }

  bool send_request(std::uint16_t type) {
    struct {
      nlmsghdr header;
      union {
        ifinfomsg link;
        ifaddrmsg addr;
      };
      rtattr mask_attr;
      std::uint32_t mask;
    } req{};
    req.header.nlmsg_type = type;
    req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.header.nlmsg_seq = ++seq_;
    if (type == RTM_GETLINK) {
      // Names and hardware addresses are all that is read; the counters
      // are the costliest part of a link entry.
      req.link.ifi_family = AF_UNSPEC;
      req.mask_attr.rta_type = IFLA_EXT_MASK;
      req.mask_attr.rta_len = RTA_LENGTH(sizeof req.mask);
      req.mask = RTEXT_FILTER_SKIP_STATS;
      req.header.nlmsg_len = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ifinfomsg)) + RTA_SPACE(sizeof req.mask));
    } else {
      // Every family in one dump: an IPv6 address may hold an IPv4 one in
      // mapped form, and one dump costs less than one per family.
      req.addr.ifa_family = AF_UNSPEC;
      req.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    }
    for (;;) {
      const ssize_t n = ::send(fd_, &req, req.header.nlmsg_len, 0);
      if (n == static_cast<ssize_t>(req.header.nlmsg_len)) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n >= 0) errno = EIO;
      return false;
    }
  }

  Outcome dump(std::uint16_t type, std::vector<Adapter>& out, std::string& error) {
    if (!send_request(type)) return fail(error);
    for (;;) {
      // A dump ends with a batch of its own: taking two at once saves a
      // system call on every small dump.
      std::array<iovec, slots> iov;
      std::array<mmsghdr, slots> msgs{};
      for (std::size_t i = 0; i < slots; ++i) {
        iov[i] = {buffer_.get() + i * buffer_size_, buffer_size_};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(fd_, msgs.data(), slots, MSG_WAITFORONE | MSG_TRUNC, nullptr);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(error);
      }
      for (int i = 0; i < got; ++i) {
        const std::size_t n = msgs[i].msg_len;
        if (n > buffer_size_) {
          // The rest of this dump is still queued: start over on a fresh
          // socket with room for the largest batch seen.
          buffer_size_ = n;
          buffer_ = std::make_unique<char[]>(slots * buffer_size_);
          close_socket();
          return Outcome::retry;
        }
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<const nlmsghdr*>(iov[i].iov_base); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
          if (h->nlmsg_seq != seq_) continue;
          // The interface set changed while it was dumped.
          if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) return drain_and_retry();
          if (h->nlmsg_type == NLMSG_DONE) return Outcome::done;
          if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            error = std::strerror(h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error != 0 ? -e->error : EIO);
            close_socket();
            return Outcome::failed;
          }
          if (h->nlmsg_type == RTM_NEWLINK) {
            on_link(h, out);
          } else if (h->nlmsg_type == RTM_NEWADDR) {
            if (!on_address(h, out)) return drain_and_retry();
          }
        }
      }
    }
  }

  Outcome fail(std::string& error) {
    error = std::strerror(errno);
    close_socket();
    return Outcome::failed;
  }

  // A dump cannot be left half read on a socket that is used again.
  Outcome drain_and_retry() {
    close_socket();
    return Outcome::retry;
  }

  void on_link(const nlmsghdr* h, std::vector<Adapter>& out) {
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    if (std::any_of(links_.begin(), links_.end(), [&](const Link& l) { return l.index == info->ifi_index; })) return;
    std::string_view name;
    bool named = false;
    const rtattr* hardware = nullptr;
    int left = static_cast<int>(IFLA_PAYLOAD(h));
    for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
      if (a->rta_type == IFLA_IFNAME && RTA_PAYLOAD(a) <= name_room) {
        name = attribute_text(a);
        named = true;
      } else if (a->rta_type == IFLA_ADDRESS && RTA_PAYLOAD(a) <= link_address_room) {
        hardware = a;
      }
    }
    if (!named) {
      links_.push_back({info->ifi_index, npos});
      return;
    }
    links_.push_back({info->ifi_index, used_});
    Adapter& adapter = adapter_named(out, used_, name);
    if (hardware != nullptr) {
      const auto* bytes = static_cast<const std::uint8_t*>(RTA_DATA(hardware));
      adapter.hardware.assign(bytes, bytes + std::min<std::size_t>(RTA_PAYLOAD(hardware), link_address_reported));
    }
  }

  // False when the address names a link the link dump did not have.
  bool on_address(const nlmsghdr* h, std::vector<Adapter>& out) {
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    const auto link = std::find_if(links_.begin(), links_.end(),
                                   [&](const Link& l) { return l.index == static_cast<int>(info->ifa_index); });
    if (link == links_.end()) return false;
    // Other families (MCTP) have no address the listing could use.
    if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return true;
    const rtattr* local = nullptr;
    const rtattr* address = nullptr;
    const rtattr* label = nullptr;
    int left = static_cast<int>(IFA_PAYLOAD(h));
    for (const rtattr* a = IFA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
      if (a->rta_type == IFA_LOCAL) {
        local = a;
      } else if (a->rta_type == IFA_ADDRESS) {
        address = a;
      } else if (a->rta_type == IFA_LABEL) {
        label = a;
      }
    }
    std::string_view name;
    if (label != nullptr) {
      name = attribute_text(label);
    } else if (link->adapter != npos) {
      name = out[link->adapter].name;
    } else {
      return true;
    }
    // An IPv4 label may name no link at all (a renamed link keeps cut
    // alias labels), which makes an adapter of its own. Without a label
    // the name is a link's and is found, so the view into `out` holds.
    Adapter& adapter = adapter_named(out, used_, interface_of(name));
    // Point-to-point links report the peer as IFA_ADDRESS and their own
    // address as IFA_LOCAL.
    const rtattr* own = local != nullptr ? local : address;
    if (own == nullptr) return true;
    AdapterAddress a;
    a.size = info->ifa_family == AF_INET ? 4 : 16;
    if (RTA_PAYLOAD(own) == a.size) std::memcpy(a.bytes.data(), RTA_DATA(own), a.size);
    a.has_prefix = true;  // every address entry carries its prefix length
    adapter.addresses.push_back(a);
    return true;
  }

  int fd_ = -1;
  std::uint32_t seq_ = 0;
  // The kernel sizes its dump batches by the reads it sees; page-sized
  // ones come from its small-object caches, larger ones from the page
  // allocator at a much higher price.
  std::size_t buffer_size_ = 4096;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::vector<Link> links_;
  // The change socket, and the last listing while no change came after it.
  int watch_fd_ = -1;
  bool current_ = false;
  std::vector<Adapter> last_;
};

// getifaddrs starts over for as long as the set keeps changing under it;
// a bound keeps a pool thread from spinning on a set that never settles.
constexpr int max_attempts = 64;

}  // namespace

bool list_adapters(std::vector<Adapter>& out, std::string& error) {
  thread_local RouteSocket route;
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    switch (route.list(out, error)) {
      case Outcome::done:
        return true;
      case Outcome::failed:
        out.clear();
        return false;
      case Outcome::retry:
        break;
    }
  }
  out.clear();
  error = std::strerror(EAGAIN);
  return false;
}

}  // namespace dorn::net
