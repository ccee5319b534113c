# Cross-compiling dornd for Windows x86-64 with Debian's MinGW-w64 (the
# posix thread model, which std::thread and std::mutex need).
#
# DORN_WIN_PREFIX (cache variable or environment) names the folder that
# scripts/windows/build-deps.sh filled with the target's OpenSSL, nghttp2,
# protobuf, fmt and the host's Boost headers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT DORN_WIN_PREFIX)
  if(DEFINED ENV{DORN_WIN_PREFIX})
    set(DORN_WIN_PREFIX $ENV{DORN_WIN_PREFIX})
  else()
    set(DORN_WIN_PREFIX $ENV{HOME}/.cache/dorn-win/${_triple})
  endif()
endif()
set(DORN_WIN_PREFIX ${DORN_WIN_PREFIX} CACHE PATH "Prefix of the Windows dependencies")
# try_compile projects re-read this file; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DORN_WIN_PREFIX)

# Libraries and headers come from the MinGW sysroot and the prefix only;
# programs (protoc above all) are the build host's.
set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${DORN_WIN_PREFIX})
set(CMAKE_PREFIX_PATH ${DORN_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained dornd.exe: every dependency, libstdc++ and winpthread
# linked in statically, so nothing but the program needs copying.
set(OPENSSL_USE_STATIC_LIBS TRUE CACHE BOOL "")
set(ZLIB_USE_STATIC_LIBS TRUE CACHE BOOL "")
set(Protobuf_USE_STATIC_LIBS TRUE CACHE BOOL "")
set(OPENSSL_ROOT_DIR ${DORN_WIN_PREFIX} CACHE PATH "")
set(Boost_NO_BOOST_CMAKE TRUE CACHE BOOL "")
set(BOOST_INCLUDEDIR ${DORN_WIN_PREFIX}/include CACHE PATH "")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# The release program ships without its symbol table.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# pkg-config answers for the target (nghttp2), never for the host.
set(ENV{PKG_CONFIG_LIBDIR} ${DORN_WIN_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (and gtest's test discovery) run under Wine.
get_filename_component(_dorn_root ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_dorn_root}/scripts/windows/wine-run.sh)
