#!/bin/sh
# `luarocks test` in a checkout (both rockspecs name this script): the part of
# the suite that needs only what building the rock needs (CMake, a C++17
# compiler, the Lua 5.1 headers, LuaFileSystem) and the hosts. It builds
# the module as the rock does, a release build, in build-rock-test/, then
# runs the Lua test files of the strings, the tables, marshal, random round
# trips, nested calls, stripped bytecode and the opener, and the examples,
# under lua5.1 and luajit, each where it is installed (one at least).
# make test runs the whole suite: the inspector, valgrind, the API-checked
# and OpenResty hosts, the allocation-failure sweeps, the C++ tests, the
# installs and the stores.
# With MODULE_DIR, the files run against the vorlix.so there instead, built
# already (debian/rules runs them so, against the package's build).
# usage: sh test/rock_test.sh [MODULE_DIR]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -gt 0 ]; then
  build=$(cd "$1" && pwd)
  [ -f "$build/vorlix.so" ] || { echo "rock_test: no vorlix.so in $build"; exit 1; }
else
  build=$top/build-rock-test
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target vorlix --parallel 4 >/dev/null
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

lua51=$(command -v lua5.1 || true)
luajit=$(command -v luajit || true)
[ -n "$lua51$luajit" ] || { echo "rock_test: neither lua5.1 nor luajit is installed"; exit 1; }
failed=0
for host in $lua51 $luajit; do
  case $host in *luajit) build_env="VORLIX_LUAJIT_BUILD=debian-beta3" ;; *) build_env="" ;; esac
  for file in strings tables marshal roundtrip calls stripped opener; do
    script=$top/test/${file}_test.lua
    name=$(basename "$host"):$file
    if (cd "$top/test" && env $build_env LUA_CPATH="$build/?.so;;" LUA_PATH="$top/test/?.lua;;" \
        VORLIX_LUA51="${lua51:-lua5.1}" VORLIX_LUAJIT="${luajit:-luajit}" "$host" "$script" >"$out/$file.out" 2>&1); then
      echo "$name: $(tail -n 1 "$out/$file.out")"
    else
      echo "$name: FAILED"; cat "$out/$file.out"; failed=$((failed + 1))
    fi
  done
  for example in demo save_game constants persist_handle; do
    name=$(basename "$host"):example_$example
    if (cd "$top" && LUA_CPATH="$build/?.so;;" "$host" "examples/$example.lua" >"$out/$example.out" 2>&1); then
      echo "$name: ok"
    else
      echo "$name: FAILED"; cat "$out/$example.out"; failed=$((failed + 1))
    fi
  done
done
[ "$failed" -eq 0 ] || { echo "rock_test: $failed failed"; exit 1; }
echo "rock_test: every file passed"
