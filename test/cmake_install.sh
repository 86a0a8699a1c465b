#!/bin/sh
# cmake --install puts vorlix.so in PREFIX/lib/lua/5.1 and vorlix-inspect in
# PREFIX/bin; each host given then requires the module from the prefix alone.
# usage: cmake_install.sh CMAKE BUILD_DIR HOST...
# VORLIX_HOST_ENV: VAR=VALUE settings, separated by spaces, for the hosts only.
set -eu
cmake=$1 build=$2
shift 2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix"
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
