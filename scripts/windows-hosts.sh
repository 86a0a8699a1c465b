#!/bin/sh
# Usage: windows-hosts.sh ARCHIVE OUTPUT
# Lays out in the directory OUTPUT the Windows x64 test hosts, built with
# MinGW-w64 (x86_64-w64-mingw32-gcc):
#   lua5.1/   PUC Lua 5.1 from Debian's lua5.1 source package (the version
#             of the installed lua5.1): lua51.dll (the core and the
#             libraries, exporting the API, as Lua's own mingw target
#             builds it), lua5.1.exe over it, luac5.1.exe (static), lfs.dll
#   luajit/   LuaJIT 2.1 from ARCHIVE (the snapshot the upstream host is
#             built from), as its Makefile cross-builds it for Windows:
#             luajit.exe, lua51.dll, its jit.* modules in lua/jit, lfs.dll
#   each with include/ (the headers a module is built with); lfs.dll is
#   LuaFileSystem from Debian's lua-filesystem source package (the version
#   of the installed lua-filesystem-dev) linked against that host's
#   lua51.dll, and cjson.dll lua-cjson from its source package (the
#   version of the installed lua-cjson; the inspector's tests read JSON
#   with it), both found by the host's default package.cpath (!\?.dll).
#   gtest/    GoogleTest built from Debian's libgtest-dev sources
#             (/usr/src/googletest): include/, lib/libgtest.a, libgtest_main.a
#
# Built once into ${XDG_CACHE_HOME:-~/.cache}/vorlix (VORLIX_CACHE
# overrides), keyed by the versions of the sources, the compiler and this
# script; the source packages come as scripts/apicheck-lua.sh fetches its
# own (apt lists of this script's own, a deb-src entry on the URIs the
# system's apt sources give its suite). VORLIX_HOST_JOBS jobs (4).
set -eu
archive=$1
mkdir -p "$2"
output=$(cd "$2" && pwd)
jobs=${VORLIX_HOST_JOBS:-4}
cross=x86_64-w64-mingw32-
# The posix thread model's compilers where Debian has them (GoogleTest needs
# std::mutex, which the win32 model's libstdc++ lacks), as
# cmake/mingw-w64-x86_64.cmake picks them.
cc=${cross}gcc; cxx=${cross}g++
command -v ${cross}g++-posix >/dev/null && { cc=${cross}gcc-posix; cxx=${cross}g++-posix; }

# write_src_list and apt_in: the apt lists and cache of a fetch of its own.
. "$(dirname "$0")/apt-uris.sh"

for tool in $cc $cxx ${cross}ar make tar sha256sum dpkg-source apt-get flock; do
  command -v $tool >/dev/null || { echo "windows-hosts: $tool is missing" >&2; exit 1; }
done
[ -f "$archive" ] || { echo "windows-hosts: no LuaJIT archive at $archive" >&2; exit 1; }
[ -f /usr/src/googletest/googletest/src/gtest-all.cc ] || {
  echo "windows-hosts: no GoogleTest sources in /usr/src/googletest (libgtest-dev)" >&2; exit 1; }
lua_version=$(dpkg-query -W -f='${Version}' lua5.1 2>/dev/null) || {
  echo "windows-hosts: lua5.1 is not installed" >&2; exit 1; }
lfs_version=$(dpkg-query -W -f='${source:Version}' lua-filesystem-dev 2>/dev/null) || {
  echo "windows-hosts: lua-filesystem-dev is not installed" >&2; exit 1; }
cjson_version=$(dpkg-query -W -f='${source:Version}' lua-cjson 2>/dev/null) || {
  echo "windows-hosts: lua-cjson is not installed" >&2; exit 1; }
gtest_version=$(dpkg-query -W -f='${Version}' libgtest-dev)
recipe=$(cksum < "$0" | cut -d' ' -f1)
compiler=$($cxx -dumpversion)
sum=$(sha256sum < "$archive" | cut -c1-16)
cache=${VORLIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorlix}
key=$(echo "lua5.1_${lua_version}_lfs_${lfs_version}_cjson_${cjson_version}_gtest_${gtest_version}_luajit_${sum}_gcc_${compiler}" | tr ':~+' '...')
entry=$cache/windows_$key-$recipe

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9  # another build tree may be filling the same entry
if [ ! -f "$entry/done" ]; then
  work=$(mktemp -d "$cache/windows.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  log=$work/build.log
  fail() { tail -n 30 "$log" >&2; echo "windows-hosts: $1" >&2; exit 1; }
  mkdir -p "$work/entry"

  # The three source packages.
  write_src_list windows-hosts "$work" windows-hosts-src
  apt_in "$work" update
  (cd "$work" && apt_in "$work" source "lua5.1=$lua_version" "lua-filesystem=$lfs_version" "lua-cjson=$cjson_version" \
    >/dev/null 2>>"$log") || fail "apt-get source of lua5.1, lua-filesystem or lua-cjson failed"
  lua_src=$(find "$work" -maxdepth 1 -type d -name 'lua5.1-*')/src
  lfs_src=$(find "$work" -maxdepth 1 -type d -name 'lua-filesystem-*')/src
  cjson_src=$(find "$work" -maxdepth 1 -type d -name 'lua-cjson-*')
  [ -f "$lua_src/lua.c" ] && [ -f "$lfs_src/lfs.c" ] && [ -f "$cjson_src/lua_cjson.c" ] ||
    fail "the source packages hold no lua.c, lfs.c or lua_cjson.c"

  # PUC Lua 5.1: the DLL, the interpreter over it, luac linked statically
  # (it reads the core's internals). Debian's patched luaconf.h includes this.
  echo '#define DEB_HOST_MULTIARCH "x86_64-w64-mingw32"' > "$lua_src/lua5.1-deb-multiarch.h"
  out=$work/entry/lua5.1
  mkdir -p "$out/include"
  core=$(cd "$lua_src" && ls *.c | grep -v -e '^lua\.c$' -e '^luac\.c$' -e '^print\.c$')
  (cd "$lua_src" &&
    $cc -O2 -Wall -DLUA_BUILD_AS_DLL -shared -o "$out/lua51.dll" \
      -Wl,--out-implib,"$out/liblua51.dll.a" $core -s &&
    $cc -O2 -Wall -DLUA_BUILD_AS_DLL -o "$out/lua5.1.exe" lua.c "$out/liblua51.dll.a" -s &&
    $cc -O2 -Wall -o "$out/luac5.1.exe" luac.c print.c $core -s) >>"$log" 2>&1 ||
    fail "the Windows build of PUC Lua 5.1 failed"
  cp "$lua_src/lua.h" "$lua_src/luaconf.h" "$lua_src/lualib.h" "$lua_src/lauxlib.h" \
    "$lua_src/lua5.1-deb-multiarch.h" "$out/include/"
  [ -f "$lua_src/../etc/lua.hpp" ] && cp "$lua_src/../etc/lua.hpp" "$out/include/"

  # LuaJIT 2.1, as its Makefile builds it for Windows.
  mkdir -p "$work/luajit"
  tar -xzf "$archive" -C "$work/luajit"
  tree=$work/luajit/luajit-2.1
  [ -f "$tree/src/luajit.c" ] || fail "$(basename "$archive") holds no luajit-2.1/src"
  make -C "$tree" -j"$jobs" HOST_CC=gcc CROSS=$cross CC=${cc#"$cross"} TARGET_SYS=Windows >>"$log" 2>&1 ||
    fail "the Windows build of LuaJIT failed"
  out=$work/entry/luajit
  mkdir -p "$out/include" "$out/lua"
  cp "$tree/src/luajit.exe" "$tree/src/lua51.dll" "$out/"
  cp -r "$tree/src/jit" "$out/lua/jit"
  (cd "$tree/src" && cp lua.h luaconf.h lualib.h lauxlib.h luajit.h lua.hpp "$out/include/")

  # LuaFileSystem for each host, against its lua51.dll; lua-cjson once,
  # with PUC Lua's headers (its own luaL_setfuncs clashes with LuaJIT 2.1's),
  # for both: a module imports lua51.dll's functions by name.
  for host in lua5.1 luajit; do
    out=$work/entry/$host
    $cc -O2 -Wall -shared -I"$out/include" -o "$out/lfs.dll" "$lfs_src/lfs.c" \
      "$out/lua51.dll" -s >>"$log" 2>&1 || fail "the Windows build of LuaFileSystem ($host) failed"
  done
  out=$work/entry/lua5.1
  (cd "$cjson_src" && $cc -O2 -shared -I"$out/include" -o "$out/cjson.dll" \
    lua_cjson.c strbuf.c fpconv.c "$out/lua51.dll" -s) >>"$log" 2>&1 ||
    fail "the Windows build of lua-cjson failed"
  cp "$out/cjson.dll" "$work/entry/luajit/"

  # GoogleTest, static.
  gt=/usr/src/googletest/googletest
  out=$work/entry/gtest
  mkdir -p "$out/lib" "$work/gtest"
  (cd "$work/gtest" &&
    $cxx -std=c++17 -O2 -I"$gt/include" -I"$gt" -c "$gt/src/gtest-all.cc" "$gt/src/gtest_main.cc" &&
    ${cross}ar rcs "$out/lib/libgtest.a" gtest-all.o &&
    ${cross}ar rcs "$out/lib/libgtest_main.a" gtest_main.o) >>"$log" 2>&1 ||
    fail "the Windows build of GoogleTest failed"
  cp -r "$gt/include" "$out/include"

  cp "$work"/*.dsc "$work/entry/" 2>/dev/null || true
  cp "$log" "$work/entry/"
  touch "$work/entry/done"
  mv "$work/entry" "$entry"
fi

for d in lua5.1 luajit gtest; do
  rm -rf "${output:?}/$d"
  cp -a "$entry/$d" "$output/"
done
