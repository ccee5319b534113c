// Where the TLS routes find their certificate and key.
#pragma once

#include <string>

namespace dorn::reverseProxy {

struct KeystorePaths {
  std::string cert;
  std::string key;
};

// The process's working directory as the system reports it, or "" when it
// cannot be read.
std::string working_directory();

// The keystore files behind a working directory: on POSIX
// "<dir>/keystore/server.crt" and "<dir>/keystore/server.key"; on Windows
// the suffix "\keystore\server.crt" appended to the text as it is.
KeystorePaths keystore_paths(const std::string& working_dir);

}  // namespace dorn::reverseProxy
