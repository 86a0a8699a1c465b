#!/bin/sh
# Installing with CMake, two ways:
# - the build under test: cmake --install puts vorlix.so in PREFIX/lib/lua/5.1
#   and vorlix-inspect in PREFIX/bin; each host given then requires the module
#   from the prefix alone;
# - a user's plain build of the same sources, configured with LuaFileSystem's
#   library hidden from CMake and nothing else given: it needs none of the
#   test tools, builds a stripped release module that finds the lfs module on
#   package.cpath, and each host requires it with the system's lfs.so;
#   it turns no warning into an error and builds only what it installs;
# - a packager's build, with an empty build type and flags of its own: the
#   flags are the packager's alone, and the module is not stripped.
# Both install vorlix-inspect's manual page and docs/stream-format.md.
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
# installed_docs PREFIX: the manual page (of this release, and clean for
# groff) and the stream format.
installed_docs() {
  page=$1/share/man/man1/vorlix-inspect.1
  test -f "$page" || { echo "no manual page in $1/share/man/man1"; exit 1; }
  version=$("$1/bin/vorlix-inspect" --version)
  version=${version%% (commit *}
  grep -q "^\.TH VORLIX-INSPECT 1 \"[0-9-]*\" \"vorlix ${version#vorlix-inspect }\"" "$page" ||
    { echo "the manual page is not the one of $version"; exit 1; }
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || { echo "groff warns about the manual page: $warnings"; exit 1; }
  test -f "$1/share/doc/vorlix/stream-format.md" || { echo "no stream-format.md in $1/share/doc/vorlix"; exit 1; }
}
installed_docs "$prefix"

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
grep -q '^VORLIX_WERROR:BOOL=OFF$' "$plain/CMakeCache.txt" || { echo "a plain configure turns warnings into errors"; exit 1; }
"$cmake" --build "$plain" --parallel 4 >/dev/null
built=$(cd "$plain" && ls ./*.so)
[ "$built" = "./vorlix.so" ] || { echo "a plain build built modules it does not install: $built"; exit 1; }
"$cmake" --install "$plain" --prefix "$work/user" >/dev/null
installed_docs "$work/user"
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

packager=$work/packager
"$cmake" -S "$(cached vorlix_SOURCE_DIR)" -B "$packager" -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O0 -g" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
"$cmake" --build "$packager" --parallel 4 --target vorlix >/dev/null
command=$(grep '"command": .*/src/vorlix\.cpp' "$packager/compile_commands.json")
case $command in
  *" -O0 -g "*) ;;
  *) echo "the packager's flags are not on the command line: $command"; exit 1 ;;
esac
case $command in
  *-O3* | *-DNDEBUG* | *-Werror*) echo "flags of another build type: $command"; exit 1 ;;
esac
nm "$packager/vorlix.so" 2>&1 | grep -q 'luaopen_vorlix' || { echo "the packager's vorlix.so is stripped"; exit 1; }
echo "packager's build: ok"
