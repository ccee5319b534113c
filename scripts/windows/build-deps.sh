#!/usr/bin/env bash
# Builds the Windows x86-64 dependencies of dornd with MinGW-w64 from Debian's
# own source packages, into a cache folder outside the work tree:
#
#   ${DORN_WIN_CACHE:-$HOME/.cache/dorn-win}/
#     src/<package>/        what `apt-get source` unpacked (Debian patches applied)
#     build/<package>/      out-of-tree builds
#     x86_64-w64-mingw32/   the prefix the toolchain file reads (include, lib, ...)
#     stamps/               one file per finished package and version
#
# Each source package is pinned to the upstream version that Debian 12 ships
# (the table below; protobuf must equal the host's protoc). Of that version
# the Debian revision installed on this host is taken when the archive still
# has it, else the newest one the archive offers (a security update), so the
# Windows build carries Debian's fixes like the Linux one.
# zlib comes from Debian's libz-mingw-w64-dev, the Boost headers from the
# host's libboost1.81-dev, GoogleTest (for the unit tests under Wine) from the
# sources that Debian's googletest package puts in /usr/src/googletest. Nothing is fetched from anywhere but Debian's
# archive. A package whose stamp exists is skipped, so a second run is quick.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
toolchain=$root/cmake/mingw-w64-x86_64.cmake
triple=x86_64-w64-mingw32
cache=${DORN_WIN_CACHE:-$HOME/.cache/dorn-win}
prefix=$cache/$triple
jobs=${JOBS:-$(nproc)}

# Only the Windows build needs these; the Linux setup does not install them.
packages=(
  build-essential cmake ninja-build pkg-config perl dpkg-dev
  mingw-w64 gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  libboost1.81-dev libssl-dev libnghttp2-dev libprotobuf-dev protobuf-compiler libfmt-dev
  googletest
  wine wine64
  # test.sh
  curl iproute2 openssl python3 util-linux
)

# source package -> upstream version (a prefix for OpenSSL's 3.0 series),
# and the host package built from the same source
declare -A upstream_of=(
  [openssl]=3.0.
  [nghttp2]=1.52.0
  [protobuf]=3.21.12
  [fmtlib]=9.1.0+ds1
)
declare -A host_package=(
  [openssl]=libssl-dev
  [nghttp2]=libnghttp2-dev
  [protobuf]=libprotobuf-dev
  [fmtlib]=libfmt-dev
)

say() { echo "build-deps: $*" >&2; }

sudo_cmd() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

install_packages() {
  "$root/scripts/install-missing.sh" build-deps "${packages[@]}"
}

# apt-get source needs deb-src entries; add them beside the Debian deb
# entries already configured (deb822 files and one-line lists alike).
enable_deb_src() {
  local probe
  probe=$(apt-cache showsrc zlib 2>/dev/null || true)
  [[ $probe == *"Package: zlib"* ]] && return
  say "enabling deb-src entries for the Debian archive"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q 'debian-archive-keyring' "$f" || continue
    sudo_cmd sed -i -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb deb-src/' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    grep -qE '^deb-src ' "$f" && continue
    grep -E '^deb [^#]*debian[^#]* bookworm' "$f" | sed 's/^deb /deb-src /' | sudo_cmd tee -a "$f" >/dev/null || true
  done
  sudo_cmd apt-get update -qq
}

upstream_part() {
  local v=${1#*:}
  echo "${v%-*}"
}

matches_pin() {
  local want=${upstream_of[$1]} up
  up=$(upstream_part "$2")
  case $want in
    *.) [[ $up == "$want"* ]] ;;
    *) [[ $up == "$want" ]] ;;
  esac
}

# Prints the Debian versions of source package $1 that match its pin, the
# host's own first, then the newest first.
candidate_versions() {
  local pkg=$1 host offered v
  host=$(dpkg-query -W -f='${Version}' "${host_package[$pkg]}" 2>/dev/null || true)
  offered=$(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -u)
  for v in $offered; do
    [ "$v" = "$host" ] && matches_pin "$pkg" "$v" && echo "$v"
  done
  for v in $offered; do
    [ "$v" != "$host" ] && matches_pin "$pkg" "$v" && echo "$v"
  done | sort -r -V
}

# Unpacks source package $1 under src/$1, trying the candidate versions in
# turn (a mirror may lag behind its index); prints "version folder".
fetch_source() {
  local pkg=$1 version dir
  for version in $(candidate_versions "$pkg"); do
    dir=$cache/src/$pkg/$pkg-$(upstream_part "$version")
    if [ -f "$dir/.dorn-fetched-$version" ]; then
      echo "$version $dir"
      return
    fi
    rm -rf "$cache/src/$pkg"
    mkdir -p "$cache/src/$pkg"
    say "apt-get source $pkg=$version"
    if (cd "$cache/src/$pkg" && apt-get source -qq "$pkg=$version" >"$cache/src/$pkg.log" 2>&1) && [ -d "$dir" ]; then
      touch "$dir/.dorn-fetched-$version"
      echo "$version $dir"
      return
    fi
    grep '^E:' "$cache/src/$pkg.log" >&2 || true
  done
  say "no source of $pkg ${upstream_of[$pkg]} could be fetched from the Debian archive"
  exit 1
}

cmake_package() {
  local pkg=$1 src=$2
  shift 2
  cmake -S "$src" -B "$cache/build/$pkg" -G Ninja --fresh \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DDORN_WIN_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$cache/build/$pkg.log" 2>&1
  cmake --build "$cache/build/$pkg" -j "$jobs" >>"$cache/build/$pkg.log" 2>&1
  cmake --install "$cache/build/$pkg" >>"$cache/build/$pkg.log" 2>&1
}

build_openssl() {
  local src=$1 b=$cache/build/openssl
  rm -rf "$b" && mkdir -p "$b"
  (
    cd "$b"
    CC=$triple-gcc-posix AR=$triple-ar RANLIB=$triple-ranlib RC=$triple-windres \
      perl "$src/Configure" mingw64 no-shared no-tests --prefix="$prefix" --libdir=lib >"$b.log" 2>&1
    make -j "$jobs" build_libs >>"$b.log" 2>&1
    make install_dev >>"$b.log" 2>&1
  )
}

build_nghttp2() {
  # With MinGW both clock_gettime (winpthread) and GetTickCount64 are found,
  # and nghttp2 1.52's clock then calls a fallback it did not compile; the
  # system's GetTickCount64 alone serves.
  cmake_package nghttp2 "$1" -DHAVE_CLOCK_GETTIME=0 -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_PYTHON_BINDINGS=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF
}

build_protobuf() {
  local src=$1
  [ -f "$src/CMakeLists.txt" ] || src=$src/cmake
  cmake_package protobuf "$src" -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
    -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_WITH_ZLIB=OFF \
    -Dprotobuf_MSVC_STATIC_RUNTIME=OFF
}

build_fmtlib() {
  cmake_package fmtlib "$1" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
}

build_package() {
  local pkg=$1 stamp version src
  for stamp in "$cache/stamps/$pkg="*; do
    [ -f "$stamp" ] || continue
    version=${stamp##*=}
    if matches_pin "$pkg" "$version"; then
      say "$pkg $version already built"
      return
    fi
  done
  read -r version src < <(fetch_source "$pkg")
  say "building $pkg $version"
  if ! "build_$pkg" "$src"; then
    say "$pkg failed; see $cache/build/$pkg.log"
    tail -n 30 "$cache/build/$pkg.log" >&2 || true
    exit 1
  fi
  rm -f "$cache/stamps/$pkg="*
  touch "$cache/stamps/$pkg=$version"
}

# GoogleTest is built from the installed googletest package's sources.
build_googletest() {
  local version stamp
  version=$(dpkg-query -W -f='${Version}' googletest)
  stamp=$cache/stamps/googletest=$version
  if [ -f "$stamp" ]; then
    say "googletest $version already built"
    return
  fi
  say "building googletest $version"
  if ! cmake_package googletest /usr/src/googletest -Dgtest_disable_pthreads=OFF; then
    say "googletest failed; see $cache/build/googletest.log"
    tail -n 30 "$cache/build/googletest.log" >&2 || true
    exit 1
  fi
  rm -f "$cache/stamps/googletest="*
  touch "$stamp"
}

# The host's Boost 1.81 headers are the same for every target.
link_boost() {
  mkdir -p "$prefix/include"
  grep -q 'define BOOST_VERSION 108100' /usr/include/boost/version.hpp
  ln -sfn /usr/include/boost "$prefix/include/boost"
}

install_packages
enable_deb_src
mkdir -p "$cache/src" "$cache/build" "$cache/stamps" "$prefix"
link_boost
for pkg in openssl nghttp2 protobuf fmtlib; do
  build_package "$pkg"
done
build_googletest
say "done: $prefix"
