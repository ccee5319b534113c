#include "command_line.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "reverseProxy/keystore_paths.h"

namespace dorn {
namespace {

std::string_view or_unstamped(std::string_view stamp) { return stamp.empty() ? "(not stamped)" : stamp; }

std::string version_text(BuildStamps stamps) {
  return fmt::format("dornd version {}\nbuilt {}\n", or_unstamped(stamps.version), or_unstamped(stamps.time));
}

// The ports and back-ends mirror the route table of reverseProxy/server.cpp
// and the RPC port of grpc/start.cpp; the keystore paths are the ones the
// TLS listeners would read if the daemon started here and now.
std::string help_text() {
  const auto keystore = reverseProxy::keystore_paths(reverseProxy::working_directory());
  return fmt::format(
      "Usage: dornd [--version | --help]\n"
      "\n"
      "Without arguments dornd serves until the process is ended from outside;\n"
      "other arguments are ignored. It has no stop command and keeps no files.\n"
      "\n"
      "Ports, TCP on every local address (IPv4 and IPv6):\n"
      "  33330  Device RPC service, gRPC over plain HTTP/2: ScanDevice, GetNICList, SendWOL\n"
      "  3443   TLS (HTTP/1.x, HTTP/2)  proxied to https://localhost:33331\n"
      "  3000   plain HTTP/1.x          proxied to http://localhost:33332\n"
      "  443    TLS (HTTP/1.x, HTTP/2)  proxied to https://localhost:33333\n"
      "  3333   plain HTTP/1.x          proxied to http://localhost:33334\n"
      "  3334   TLS (HTTP/1.x, HTTP/2)  proxied to https://localhost:33335\n"
      "\n"
      "Keystore, under the working directory, read once at start (PEM); without a\n"
      "usable pair the three TLS ports stay closed, each logging why (\"proxy listener\n"
      ":<port> not started: keystore ...\"), and the rest serves:\n"
      "  {}  the server certificate, then its chain\n"
      "  {}  its private key\n"
      "\n"
      "Settings, from the environment (how each TLS route verifies its back-end):\n"
      "  DORN_BACKEND_TRUST_FILE    PEM certificates the back-end's chain must lead to\n"
      "                             (default: the keystore certificate)\n"
      "  DORN_BACKEND_SERVER_NAME   name the back-end's certificate must be valid for\n"
      "                             (default: localhost)\n"
      "  DORN_BACKEND_TRUST_FILE_<port>, DORN_BACKEND_SERVER_NAME_<port>\n"
      "                             the same for the route listening on <port> (wins)\n"
      "  A relative path is taken from the working directory.\n"
      "\n"
      "The log goes to standard error.\n",
      keystore.cert, keystore.key);
}

int print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

std::optional<int> answer_command_line(int argc, char** argv, BuildStamps stamps) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version") return print(version_text(stamps));
    if (arg == "--help") return print(help_text());
  }
  return std::nullopt;
}

}  // namespace dorn
