#!/usr/bin/env bash
# The Debian package, made by CPack from the build at hand:
#   1. its files (the program, the unit, the manual page, the documents)
#      and control fields, checked with dpkg-deb; the unit starts the
#      packaged program; lintian finds nothing, where it is installed;
#   2. installed with dpkg into a copy-on-write view of this system (an
#      overlay in a private mount namespace; nothing reaches the real one):
#      the postinst makes the user dornd and a development keystore that
#      only that group may read; installing again keeps the user and the
#      keystore as they are; removing the package leaves the keystore.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
BUILD="${DORN_BUILD_DIR:?DORN_BUILD_DIR is not set to the build folder}"

for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v $tool >/dev/null || skip "needs $tool (dpkg-dev, scripts/setup-tests.sh)"
done
[ -f "$BUILD/CPackConfig.cmake" ] || skip "no CPack configuration in $BUILD"
# What is packed does not depend on how the program is instrumented.
grep -q '^DORN_SANITIZE:STRING=.' "$BUILD/CMakeCache.txt" && skip "sanitizer build: the plain build's run checks the package"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1 ||
  { cat "$WORK/cpack.log" >&2; fail "cpack failed"; exit 1; }
debs=("$WORK"/out/dornd_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { fail "cpack made no single dornd_*.deb"; exit 1; }
deb=${debs[0]}

# 1. Files and fields.
want="./lib/systemd/system/dornd.service
./usr/bin/dornd
./usr/share/doc/dornd/README.md
./usr/share/doc/dornd/changelog.gz
./usr/share/doc/dornd/copyright
./usr/share/man/man8/dornd.8.gz"
grep -q '^DORN_STATIC_LIBS:BOOL=ON' "$BUILD/CMakeCache.txt" && want+=$'\n./usr/share/lintian/overrides/dornd'
got=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
[ "$got" = "$(sort <<<"$want")" ] || fail "files of the package:"$'\n'"$got"
[ "$(dpkg-deb -f "$deb" Package)" = dornd ] || fail "package name $(dpkg-deb -f "$deb" Package)"
depends=$(dpkg-deb -f "$deb" Depends)
for d in adduser openssl libc6; do
  [[ ", $depends" == *", $d"* ]] || fail "Depends lacks $d: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -tv | awk '{print $1, $6}' >"$WORK/control"
for script in postinst prerm postrm; do
  grep -qE "^-rwxr-xr-x \./$script$" "$WORK/control" || fail "no executable $script in the package"
done
unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/dornd.service)
grep -qx 'ExecStart=/usr/bin/dornd' <<<"$unit" || fail "the packaged unit does not start /usr/bin/dornd"
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" >"$WORK/lintian" 2>&1 || fail "lintian: $(grep -v 'root privileges' "$WORK/lintian")"
  grep -v 'root privileges' "$WORK/lintian" || true
else
  echo "lintian is not installed: its check is left out"
fi

# 2. Installed, installed again and removed, in a view of this system.
[ "$(id -u)" -eq 0 ] || { [ "$FAILED" -eq 0 ] || exit 1; skip "installing the package needs root"; }
command -v unshare >/dev/null || skip "needs unshare"
cp "$deb" "$WORK/dornd.deb"
cat >"$WORK/inside.sh" <<'INSIDE'
set -eu
work=$1
mkdir -p "$work/layers" "$work/root"
mount -t tmpfs tmpfs "$work/layers"
mkdir "$work/layers/upper" "$work/layers/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layers/upper,workdir=$work/layers/work" "$work/root"
mount -t proc proc "$work/root/proc"
mount --rbind /dev "$work/root/dev"
cp "$work/dornd.deb" "$work/root/dornd.deb"
in_root() { chroot "$work/root" "$@"; }
keystore=/var/lib/dornd/keystore
state() {  # the user's entry and the keystore, in one comparable text
  in_root getent passwd dornd
  in_root stat -c '%n %U:%G %a' "$keystore" "$keystore/server.crt" "$keystore/server.key"
  in_root sha256sum "$keystore/server.crt" "$keystore/server.key"
}
in_root dpkg -i --no-triggers /dornd.deb >"$work/install.log" 2>&1 || { cat "$work/install.log"; echo "FAIL: dpkg -i"; exit 1; }
state >"$work/first"
in_root openssl x509 -in "$keystore/server.crt" -noout -checkhost localhost >"$work/host" 2>&1 || true
in_root dpkg -i --no-triggers /dornd.deb >>"$work/install.log" 2>&1 || { cat "$work/install.log"; echo "FAIL: second dpkg -i"; exit 1; }
state >"$work/second"
in_root getent passwd | grep -c '^dornd:' >"$work/users"
in_root dpkg -r --no-triggers dornd >>"$work/install.log" 2>&1 || { cat "$work/install.log"; echo "FAIL: dpkg -r"; exit 1; }
[ ! -e "$work/root/usr/bin/dornd" ] || echo "FAIL: /usr/bin/dornd stays after dpkg -r"
[ -s "$work/root$keystore/server.key" ] || echo "FAIL: dpkg -r took the keystore"
INSIDE
inside=$(unshare -m --propagation private sh "$WORK/inside.sh" "$WORK" 2>&1) || fail "install run: $inside"
grep '^FAIL' <<<"$inside" >&2 && FAILED=1
if [ -s "$WORK/first" ]; then
  echo "after installing:"
  sed 's/^/  /' "$WORK/first"
  grep -q '^dornd:x:[0-9]*:[0-9]*:.*:/var/lib/dornd:/usr/sbin/nologin$' "$WORK/first" ||
    fail "user dornd: $(head -n1 "$WORK/first")"
  grep -qx '/var/lib/dornd/keystore root:dornd 750' "$WORK/first" || fail "the keystore folder is not root:dornd 750"
  grep -qx '/var/lib/dornd/keystore/server.key root:dornd 640' "$WORK/first" || fail "the key is not root:dornd 640"
  grep -q 'does match certificate' "$WORK/host" || fail "the development certificate is not for localhost: $(cat "$WORK/host")"
  cmp -s "$WORK/first" "$WORK/second" || fail "installing again changed the user or the keystore: $(diff "$WORK/first" "$WORK/second")"
  [ "$(cat "$WORK/users")" = 1 ] || fail "installing again made another user dornd"
fi

[ "$FAILED" -eq 0 ] || exit 1
echo PASS
