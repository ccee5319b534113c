/*
 * Asks the system for the working directory and appends the fixed keystore file names to it.
 */
#include "reverseProxy/keystore_paths.h"

#include <unistd.h>

#include <cerrno>

#include <vector>

namespace dorn::reverseProxy {

std::string working_directory() {
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    // Only ERANGE, a short buffer, is retried, doubling from 4096 up to 2 MiB.
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

KeystorePaths keystore_paths(const std::string& working_dir) {
  return {working_dir + "/keystore/server.crt", working_dir + "/keystore/server.key"};
}

}  // namespace dorn::reverseProxy
