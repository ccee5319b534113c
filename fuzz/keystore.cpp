// The PEM keystore loader: the input is split at the first 0x00 byte into
// a certificate file and a key file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "reverseProxy/keystore.h"

using namespace dorn::reverseProxy;

namespace {

std::string temp_file(const char* tag) {
  std::string path = std::string(P_tmpdir) + "/dorn_fuzz_" + tag + "_" + std::to_string(getpid());
  return path;
}

void write_file(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) __builtin_trap();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string cert = temp_file("crt"), key = temp_file("key");
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cut = in.find('\0');
  write_file(cert, in.substr(0, cut));
  write_file(key, cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1));

  auto pair = load_key_pair(cert, key);
  if (pair) {
    if (pair->certificates.empty() || !pair->key) __builtin_trap();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // May still fail (a key below the library's security level): the
    // listener then stays absent, which is not a fault.
    use_key_pair(ctx, *pair);
    SSL_CTX_free(ctx);
  }
  return 0;
}
