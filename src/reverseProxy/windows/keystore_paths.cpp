#include "reverseProxy/keystore_paths.h"

#include <windows.h>

namespace dorn::reverseProxy {

// The narrow form, in the code page that the narrow file functions which
// read the keystore (std::ifstream) take as well; the program's manifest
// makes it UTF-8 (Windows 10 1903 and later), so no character is lost. The
// size is asked first, so a directory longer than MAX_PATH is read whole.
std::string working_directory() {
  for (int round = 0; round < 4; ++round) {
    DWORD needed = GetCurrentDirectoryA(0, nullptr);
    if (needed == 0) return {};
    std::string dir(needed, '\0');
    DWORD written = GetCurrentDirectoryA(needed, dir.data());
    if (written == 0) return {};
    if (written < needed) {
      dir.resize(written);
      return dir;
    }
    // Changed between the two calls; ask again.
  }
  return {};
}

// Appended to the text as it is: a drive root ("C:\") gives two backslashes
// in a row, and an unreadable directory the root of the current drive.
KeystorePaths keystore_paths(const std::string& working_dir) {
  return {working_dir + "\\keystore\\server.crt", working_dir + "\\keystore\\server.key"};
}

}  // namespace dorn::reverseProxy
