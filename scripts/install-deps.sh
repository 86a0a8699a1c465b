#!/bin/sh
# Installs the Debian packages that building and testing vorlix need.
# Quick when everything is there: apt-get runs only for missing packages.
# Elsewhere (no apt-get or dpkg) it installs nothing and says so; the build
# then reports what it cannot find.
set -eu
if ! command -v apt-get >/dev/null 2>&1 || ! command -v dpkg-query >/dev/null 2>&1; then
  echo "install-deps: no apt-get here, installing nothing (a compiler, CMake, the Lua 5.1 headers"
  echo "and LuaFileSystem build vorlix; make test also needs lua5.1, luajit, GoogleTest, valgrind, luarocks, ab)"
  exit 0
fi
# The last line: ab (apache2-utils) for the nginx test, and the libraries
# that nginx and its Lua module load, which scripts/openresty-host.sh
# unpacks (they conflict with luajit and are not installed).
packages="cmake make g++ clang libclang-rt-14-dev pkg-config
  lua5.1 liblua5.1-0-dev luajit libluajit-5.1-dev lua-filesystem-dev
  libgtest-dev valgrind luarocks dpkg-dev libreadline-dev groff-base
  lua-cjson lua-mpack lua-messagepack
  apache2-utils libpcre3 libpcre2-8-0 libssl3 zlib1g libcrypt1"
# The stores of the examples (SQLite through LuaSQL, a Redis server and its
# Lua client), luaossl for the example that signs streams with an HMAC,
# the tools that build and check the Debian package, and MinGW-w64 and
# Wine for the Windows tests (test/windows.cmake). The tests that need one
# of these say so and are skipped where it is missing, so a package that
# cannot be installed here is named and passed over.
optional="lua-sql-sqlite3 lua-redis redis-server lua-luaossl
  debhelper devscripts lintian fakeroot man-db
  g++-mingw-w64-x86-64 wine64"
installed() { dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q '^install ok installed$'; }
missing=""
for p in $packages; do installed "$p" || missing="$missing $p"; done
missing_optional=""
for p in $optional; do installed "$p" || missing_optional="$missing_optional $p"; done
[ -z "$missing$missing_optional" ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
apt_install() { DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@"; }
$sudo apt-get update -qq
if [ -n "$missing" ]; then
  echo "installing:$missing"
  apt_install $missing
fi
if [ -n "$missing_optional" ]; then
  echo "installing:$missing_optional"
  if ! apt_install $missing_optional; then
    for p in $missing_optional; do
      apt_install "$p" || echo "install-deps: cannot install $p; the tests that need it are skipped"
    done
  fi
fi
