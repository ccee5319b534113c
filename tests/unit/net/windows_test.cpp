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

// A windowless process has no standard error unless its starter hands one
// over: the logger's writes fail, its calls return and the process goes
// on, and the lines go nowhere. The child (windows_no_stderr_child.cpp)
// runs without standard handles and reports through a file of its own.
TEST(WindowsProcess, MissingStandardErrorDropsLines) {
  char exe[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
  ASSERT_TRUE(n > 0 && n < MAX_PATH);
  std::string child(exe, n);
  child.resize(child.find_last_of("\\/") + 1);
  child += "windows_no_stderr_child.exe";
  char temp[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
  std::string file = std::string(temp) + "dorn-no-stderr-" + std::to_string(GetCurrentProcessId());
  std::string command = "\"" + child + "\" \"" + file + "\"";

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // and all three handles null
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessA(child.c_str(), command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                             nullptr, &startup, &process))
      << "CreateProcess " << child << ": " << GetLastError();
  DWORD waited = WaitForSingleObject(process.hProcess, 60000);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "the child did not end";
  EXPECT_EQ(status, 0u) << std::hex << "exit status 0x" << status;

  std::string text;
  if (FILE* f = fopen(file.c_str(), "rb")) {
    char buf[256];
    text.assign(buf, fread(buf, 1, sizeof buf, f));
    fclose(f);
  }
  std::remove(file.c_str());
  EXPECT_EQ(text, "went on");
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
