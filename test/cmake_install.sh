#!/bin/sh
# Installing with CMake, two ways:
# - the build under test: cmake --install puts vorlix.so in PREFIX/lib/lua/5.1
#   and vorlix-inspect in PREFIX/bin; each host given then requires the module
#   from the prefix alone;
# - a user's plain build of the same sources, configured with LuaFileSystem's
#   library hidden from CMake and nothing else given: it needs none of the
#   test tools, builds a stripped release module that finds the lfs module on
#   package.cpath, and each host requires it with the system's lfs.so.
# usage: cmake_install.sh CMAKE BUILD_DIR HOST...
# VORLIX_HOST_ENV: VAR=VALUE settings, separated by spaces, for the hosts of
# the build under test only.
set -eu
cmake=$1 build=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/lib/lua/5.1/vorlix.so" || { echo "no vorlix.so in $prefix/lib/lua/5.1"; exit 1; }
printf '\216\000' | "$prefix/bin/vorlix-inspect" - | grep -q '  nil$' ||
  { echo "the installed vorlix-inspect does not read a stream"; exit 1; }

for host in "$@"; do
  # No default path (no ";;"): the module can only come from the prefix.
  # shellcheck disable=SC2086
  env ${VORLIX_HOST_ENV:-} LUA_CPATH="$prefix/lib/lua/5.1/?.so" LUA_PATH="" "$host" -e '
    assert(require "vorlix" == true)
    assert(("  x  "):trim() == "x")
    assert(type(lfs.currentdir) == "function")
    assert(type(marshal) == "table")
    print("required from the prefix: ok")'
done

plain=$work/plain
# Its directory under /usr and, where /lib is /usr/lib, under /lib too.
lfs_dir=$(dirname "$(cached LFS_LIBRARY)")
"$cmake" -S "$(cached vorlix_SOURCE_DIR)" -B "$plain" -DCMAKE_IGNORE_PATH="$lfs_dir;${lfs_dir#/usr}" >/dev/null
for tool in LUA51 LUAJIT LUA51_LIBRARY LUAJIT_LIBRARY GTest_DIR VALGRIND LUAROCKS; do
  if grep -q "^$tool:" "$plain/CMakeCache.txt"; then echo "a plain configure looked for $tool"; exit 1; fi
done
grep -q '^VORLIX_LFS_LINK:BOOL=OFF$' "$plain/CMakeCache.txt" ||
  { echo "a plain configure without LuaFileSystem's library did not choose the package.cpath search"; exit 1; }
"$cmake" --build "$plain" --parallel 4 >/dev/null
"$cmake" --install "$plain" --prefix "$work/user" >/dev/null
module=$work/user/lib/lua/5.1/vorlix.so
nm "$module" 2>&1 | grep -q 'no symbols' || { echo "the plain build's vorlix.so is not stripped"; exit 1; }
if ldd "$module" | grep filesystem; then echo "the plain build linked LuaFileSystem's library"; exit 1; fi
for host in "$@"; do
  LUA_CPATH="$work/user/lib/lua/5.1/?.so;;" LUA_PATH="" "$host" -e '
    assert(require "vorlix" == true)
    assert(lfs.attributes(".", "mode") == "directory")
    assert(package.loaded.lfs == lfs)
    print("plain build, lfs from package.cpath: ok")'
done
