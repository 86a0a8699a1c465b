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
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
