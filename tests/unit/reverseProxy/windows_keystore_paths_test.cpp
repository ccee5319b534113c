// Where the TLS routes find their keystore on Windows
// (reverseProxy/windows), against the real Win32 API: run under Wine here,
// on the host for real.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "reverseProxy/keystore_paths.h"

namespace {

using namespace dorn;

TEST(WindowsKeystore, SuffixIsAppendedToTheTextAsItIs) {
  struct Case {
    const char* dir;
    const char* cert;
    const char* key;
  } cases[] = {
      {R"(C:\ProgramData\dorn)", R"(C:\ProgramData\dorn\keystore\server.crt)", R"(C:\ProgramData\dorn\keystore\server.key)"},
      {R"(C:\)", R"(C:\\keystore\server.crt)", R"(C:\\keystore\server.key)"},
      {"", R"(\keystore\server.crt)", R"(\keystore\server.key)"},
      {R"(\\host\share\dir)", R"(\\host\share\dir\keystore\server.crt)", R"(\\host\share\dir\keystore\server.key)"},
  };
  for (const auto& c : cases) {
    auto paths = reverseProxy::keystore_paths(c.dir);
    EXPECT_EQ(paths.cert, c.cert) << c.dir;
    EXPECT_EQ(paths.key, c.key) << c.dir;
  }
}

// The working directory as Windows reports it: drive letter, backslashes.
TEST(WindowsKeystore, WorkingDirectoryIsTheSystemsText) {
  char before[MAX_PATH];
  ASSERT_NE(GetCurrentDirectoryA(MAX_PATH, before), 0u);
  char temp[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
  std::string dir = std::string(temp) + "dorn-wd-" + std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
  std::string got = reverseProxy::working_directory();
  SetCurrentDirectoryA(before);
  RemoveDirectoryA(dir.c_str());
  EXPECT_EQ(got, dir);
  EXPECT_EQ(got.substr(1, 2), ":\\");
  EXPECT_EQ(reverseProxy::keystore_paths(got).cert, dir + "\\keystore\\server.crt");
}

// With the program's manifest the narrow functions speak UTF-8, so a
// working directory with any characters reaches the keystore paths whole,
// and the file functions that read the keystore open them.
TEST(WindowsKeystore, WorkingDirectoryBeyondTheLegacyCodePage) {
  if (GetACP() != CP_UTF8) GTEST_SKIP() << "this system ignores the manifest's UTF-8 code page";
  wchar_t before[MAX_PATH];
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, before), 0u);
  wchar_t temp[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
  std::wstring dir = std::wstring(temp) + L"d\u00f6rn-\u4e2d-" + std::to_wstring(GetCurrentProcessId());
  std::wstring keystore = dir + L"\\keystore";
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(CreateDirectoryW(keystore.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  FILE* f = _wfopen((keystore + L"\\server.crt").c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  fputs("pem", f);
  fclose(f);
  ASSERT_TRUE(SetCurrentDirectoryW(dir.c_str()));
  std::string got = reverseProxy::working_directory();
  SetCurrentDirectoryW(before);

  int n = WideCharToMultiByte(CP_UTF8, 0, dir.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string expected(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, dir.c_str(), -1, expected.data(), n, nullptr, nullptr);
  EXPECT_EQ(got, expected);
  std::ifstream in(reverseProxy::keystore_paths(got).cert, std::ios::binary);
  EXPECT_TRUE(in.good());
  in.close();

  DeleteFileW((keystore + L"\\server.crt").c_str());
  RemoveDirectoryW(keystore.c_str());
  RemoveDirectoryW(dir.c_str());
}

}  // namespace
