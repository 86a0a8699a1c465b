#!/bin/bash
# The Debian package, as a Debian user builds and installs it: from a copy of
# the tree in a directory whose path holds spaces, dpkg-buildpackage -us -uc
# -b builds lua-vorlix; scripts/make-orig.sh and dpkg-buildpackage -S make
# the source package, which dpkg-source -x unpacks and dpkg-buildpackage -b
# builds again, to the same files; lintian reports
# no error (its warnings are printed); dpkg -i installs it; then, with no
# set-up (no LUA_PATH, no LUA_CPATH), require "vorlix" works in lua5.1 and
# in luajit, vorlix-inspect reads a stream and `man vorlix-inspect` finds
# its page; dpkg --purge removes it and every file it installed. The machine
# is left as it was: the package is purged on every exit once installed,
# and the test refuses to run (skips) where lua-vorlix is installed already.
# Skips (status 77), saying why, where it is not root or a tool is missing
# (scripts/install-deps.sh installs debhelper, devscripts and lintian).
# usage: package_test.sh SOURCE_DIR
set -u
source=$(cd "$1" && pwd)

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "dpkg -i needs root"
for tool in dpkg-buildpackage dh lintian man; do
  command -v "$tool" >/dev/null || skip "no $tool (scripts/install-deps.sh installs it)"
done
status=$(dpkg-query -W -f='${Status}' lua-vorlix 2>/dev/null)
case $status in
  *" installed"* | *unpacked* | *config-files*)
    skip "lua-vorlix is on this machine already ($status); this test installs and purges its own" ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/vorlix package.XXXXXX")
installed=""
# dpkg waits for no lock: another install on the machine makes it fail at
# once, so a locked dpkg is tried again for a while.
dpkg_retry() {
  for _ in $(seq 60); do
    if dpkg "$@" >"$work/dpkg.out" 2>&1; then return 0; fi
    grep -q 'lock' "$work/dpkg.out" || { cat "$work/dpkg.out"; return 1; }
    sleep 2
  done
  cat "$work/dpkg.out"
  return 1
}
cleanup() {
  code=$?
  if [ -n "$installed" ]; then
    dpkg_retry --purge lua-vorlix || { echo "FAIL could not purge lua-vorlix"; code=1; }
  fi
  rm -rf "$work"
  exit "$code"
}
trap cleanup EXIT
trap 'echo "FAIL stopped (time-out or signal)"; exit 1' INT TERM HUP
fail() { echo "FAIL $*"; exit 1; }

# A copy of the tree: its files without the history and the build directories.
mkdir "$work/src tree"
tar -C "$source" --exclude=./.git --exclude='./build*' --exclude='./obj-*' --exclude=./debian/lua-vorlix \
  -cf - . | tar -C "$work/src tree" -xf -
(cd "$work/src tree" && DEB_BUILD_OPTIONS="parallel=4" dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; fail "dpkg-buildpackage -b failed"; }
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
upstream=${version%-*}
deb=$work/lua-vorlix_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb"
echo "built $(basename "$deb")"

# The source package, then the binary package again from its .dsc alone.
(cd "$work/src tree" && sh scripts/make-orig.sh && dpkg-buildpackage -us -uc -S) >"$work/source.log" 2>&1 ||
  { tail -n 40 "$work/source.log"; fail "dpkg-buildpackage -S failed"; }
dsc=$work/lua-vorlix_$version.dsc
[ -f "$dsc" ] || fail "no $(basename "$dsc")"
mkdir "$work/from dsc"
dpkg-source -x "$dsc" "$work/from dsc/lua-vorlix-$upstream" >"$work/unpack.log" 2>&1 ||
  { cat "$work/unpack.log"; fail "dpkg-source -x failed"; }
(cd "$work/from dsc/lua-vorlix-$upstream" && DEB_BUILD_OPTIONS="parallel=4" dpkg-buildpackage -us -uc -b) \
  >"$work/rebuild.log" 2>&1 || { tail -n 40 "$work/rebuild.log"; fail "dpkg-buildpackage -b from the .dsc failed"; }
rebuilt="$work/from dsc/$(basename "$deb")"
[ -f "$rebuilt" ] || fail "the build from the .dsc made no $(basename "$deb")"
dpkg-deb -c "$deb" | awk '{ print $NF }' >"$work/files.b"
dpkg-deb -c "$rebuilt" | awk '{ print $NF }' | diff "$work/files.b" - ||
  fail "the package built from the .dsc holds other files"
echo "built $(basename "$dsc") and, from it, $(basename "$deb") again"

# lintian: errors fail the test, warnings are listed.
lintian "$work"/lua-vorlix_"${version}"_*.changes >"$work/lintian.out" 2>&1
grep -v '^running with root privileges' "$work/lintian.out"
! grep -q '^E: ' "$work/lintian.out" || fail "lintian reports errors"

# The files it installs, none of them there before.
dpkg-deb -c "$deb" | awk '{ print $NF }' | sed 's|^\./|/|' | grep -v '/$' >"$work/files"
grep -q '/lua/5\.1/vorlix\.so$' "$work/files" || fail "the package holds no vorlix.so"
while read -r f; do [ ! -e "$f" ] || fail "$f is on the machine before the install"; done <"$work/files"

installed=yes
dpkg_retry -i "$deb" || fail "dpkg -i failed"

for host in lua5.1 luajit; do
  command -v "$host" >/dev/null || { echo "no $host here: not checked"; continue; }
  out=$(cd "$work" && env -u LUA_PATH -u LUA_CPATH -u LUA_INIT "$host" -e '
    assert(require "vorlix" == true)
    assert(("  x  "):trim() == "x" and table.size({1, x = 2}) == 2)
    assert(lfs.attributes("/", "mode") == "directory")
    local t = {"a\0b"} t.self = t
    local c = marshal.decode(marshal.encode(t))
    assert(c.self == c and c[1] == "a\0b")
    print(" required by " .. (jit and jit.version or _VERSION))' 2>&1) ||
    fail "$host: $out"
  echo "$host:$out"
done
printf '\216\000' | vorlix-inspect - | grep -q '  nil$' || fail "the installed vorlix-inspect does not read a stream"
# The package's version, which past a release is not the release's.
case $(vorlix-inspect --version) in
  "vorlix-inspect $upstream" | "vorlix-inspect $upstream (commit "*) ;;
  *) fail "vorlix-inspect --version says '$(vorlix-inspect --version)', the package $version" ;;
esac
[ "$(command -v vorlix-inspect)" = /usr/bin/vorlix-inspect ] || fail "vorlix-inspect is not /usr/bin's"
page=$(man -w vorlix-inspect 2>&1) || fail "man -w vorlix-inspect: $page"
[ "$page" = /usr/share/man/man1/vorlix-inspect.1.gz ] || fail "man vorlix-inspect finds $page"
MANPAGER=cat MANWIDTH=80 man vorlix-inspect 2>/dev/null | grep -q '^EXIT STATUS' ||
  fail "man vorlix-inspect shows no EXIT STATUS section"
echo "vorlix-inspect and its manual page: ok"

dpkg_retry --purge lua-vorlix || fail "dpkg --purge failed"
installed=""
[ -z "$(dpkg-query -W -f='${Status}' lua-vorlix 2>/dev/null | grep -v 'not-installed')" ] ||
  fail "lua-vorlix is still known to dpkg after the purge"
while read -r f; do [ ! -e "$f" ] || fail "$f is left after the purge"; done <"$work/files"
[ ! -e /usr/share/doc/lua-vorlix ] || fail "/usr/share/doc/lua-vorlix is left after the purge"
echo "purged: nothing of lua-vorlix is left"
