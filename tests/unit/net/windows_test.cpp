// The Windows side of the network platform (platform/net/windows) against
// the real Win32 API: run under Wine here, on the host for real.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>

#include "log/log.h"
#include "platform/net/interfaces.h"
#include "platform/net/runtime.h"
#include "platform/net/tcp_options.h"

namespace {

using namespace dorn;

TEST(WindowsProcess, ProcessorCountIsTheAffinitySet) {
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  EXPECT_EQ(net::processor_count(), static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process))));
  // A narrowed set is what counts, not the machine's processors.
  if (std::popcount(static_cast<unsigned long long>(process)) > 1) {
    DWORD_PTR lowest = process & (~process + 1);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest));
    EXPECT_EQ(net::processor_count(), 1u);
    SetProcessAffinityMask(GetCurrentProcess(), process);
  }
}

// A windowless process may have no standard error at all: the logger's
// write fails and the line is dropped, without a CRT error ending the
// process. Standard output likewise.
TEST(WindowsProcess, MissingStandardErrorDropsLines) {
  net::prepare_process();
  int saved_err = _dup(2);
  int saved_out = _dup(1);
  ASSERT_GE(saved_err, 0);
  _close(2);
  _close(1);
  log::line("dropped");
  log::printf("dropped {}", 1);
  log::to_stdout("dropped\n");
  _dup2(saved_err, 2);
  _dup2(saved_out, 1);
  _close(saved_err);
  _close(saved_out);
  SUCCEED();
}

// Log lines end in a bare line feed, as on every other system.
TEST(WindowsProcess, StandardErrorIsBinary) {
  net::prepare_process();
  char temp[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
  std::string file = std::string(temp) + "dorn-log-" + std::to_string(GetCurrentProcessId());
  int fd = _open(file.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, 0600);
  ASSERT_GE(fd, 0);
  int saved = _dup(2);
  _dup2(fd, 2);
  _close(fd);
  _setmode(2, _O_TEXT);  // as the CRT hands it over
  net::prepare_process();
  log::line("one");
  _dup2(saved, 2);
  _close(saved);
  std::string text;
  {
    FILE* f = fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[128];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    text.assign(buf, n);
  }
  std::remove(file.c_str());
  ASSERT_GE(text.size(), 5u);
  EXPECT_EQ(text.substr(text.size() - 5), " one\n");
}

// Both options are on a connected socket afterwards, through the Winsock
// calls that the POSIX options have no equal for.
TEST(WindowsTcp, NoDelayAndKeepAliveAreSet) {
  boost::asio::io_context io;
  boost::system::error_code ec;
  auto acceptor = net::listen_all(io.get_executor(), 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  boost::asio::ip::tcp::socket client(io);
  client.connect({boost::asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port()}, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto server = acceptor.accept(ec);
  ASSERT_FALSE(ec) << ec.message();
  net::set_no_delay_and_keepalive(server, std::chrono::seconds(15));
  boost::asio::ip::tcp::no_delay no_delay;
  boost::asio::socket_base::keep_alive keep_alive;
  server.get_option(no_delay);
  server.get_option(keep_alive);
  EXPECT_TRUE(no_delay.value());
  EXPECT_TRUE(keep_alive.value());
}

// A port that one listener holds cannot be bound by a second one.
TEST(WindowsTcp, ATakenPortFailsToBind) {
  boost::asio::io_context io;
  boost::system::error_code ec;
  auto first = net::listen_all(io.get_executor(), 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto second = net::listen_all(io.get_executor(), first.local_endpoint().port(), ec);
  // Which error depends on the system (in use, or access denied).
  EXPECT_TRUE(ec);
  EXPECT_FALSE(second.is_open());
}

TEST(WindowsAdapters, LoopbackIsListedWithItsPrefixedAddress) {
  std::vector<net::Adapter> adapters;
  std::string error;
  ASSERT_TRUE(net::list_adapters(adapters, error)) << error;
  ASSERT_FALSE(adapters.empty());
  bool loopback_v4 = false;
  for (const auto& a : adapters) {
    EXPECT_FALSE(a.name.empty());
    EXPECT_FALSE(a.address_error);
    EXPECT_LE(a.hardware.size(), 8u);
    for (const auto& address : a.addresses) {
      EXPECT_TRUE(address.size == 4 || address.size == 16);
      if (address.size == 4 && address.has_prefix && address.bytes[0] == 127 && address.bytes[3] == 1)
        loopback_v4 = true;
    }
  }
  EXPECT_TRUE(loopback_v4);
}

}  // namespace
