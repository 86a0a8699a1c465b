#!/bin/sh
# Usage: upstream-host.sh ARCHIVE OUTPUT
# Lays out in the directory OUTPUT the fifth test host: LuaJIT's v2.1
# branch, built from ARCHIVE, a snapshot of its source tree as `git archive`
# gives it (a tar.gz holding luajit-2.1/). The tree is built as its own
# Makefile builds it (`make` with its default compiler and flags: GC64 on
# x86-64, the JIT compiler on, the VM linked into the interpreter and a
# shared libluajit beside it), with PREFIX=/usr and MULTILIB set to the
# system's library directory, as a distribution builds it, so that require
# finds the system's Lua modules (lfs, cjson) as under the other hosts;
# then `make install` puts it under a root of its own. OUTPUT then holds
#   root/     the installed tree (root/usr/bin/luajit, the headers in
#             root/usr/include/luajit-2.1, root/usr/lib/ARCH/libluajit-5.1.so)
#   libdir    one line: the directory of that libluajit-5.1.so
# The interpreter needs no library path: the C++ test programs that link
# the library find it through their RPATH. (Its jit.* Lua modules, such as
# jit.v, are in root/usr/share/luajit-2.1, which its package.path does not
# name: put that directory on LUA_PATH to use them.)
#
# The build is kept in ${XDG_CACHE_HOME:-~/.cache}/vorlix (VORLIX_CACHE
# overrides), keyed by the archive's name and contents and this script, and
# holds a copy of the archive (the snapshot's own directory may be
# read-only); only the first run compiles, with VORLIX_HOST_JOBS jobs (4).
set -eu
archive=$1
mkdir -p "$2"
output=$(cd "$2" && pwd)
jobs=${VORLIX_HOST_JOBS:-4}

for tool in make cc tar sha256sum dpkg-architecture flock; do
  command -v $tool >/dev/null || { echo "upstream-host: $tool is missing" >&2; exit 1; }
done
[ -f "$archive" ] || { echo "upstream-host: no archive at $archive" >&2; exit 1; }
recipe=$(cksum < "$0" | cut -d' ' -f1)
cache=${VORLIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorlix}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
name=$(basename "$archive")
sum=$(sha256sum < "$archive" | cut -c1-16)
entry=$cache/upstream_${name%.tar.gz}_$sum-$recipe

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9  # another build tree may be filling the same entry
if [ ! -x "$entry/root/usr/bin/luajit" ]; then
  work=$(mktemp -d "$cache/upstream.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/entry" "$work/src"
  cp "$archive" "$work/entry/$name"
  # The copy is what is built: it must be the archive that was keyed.
  [ "$(sha256sum < "$work/entry/$name" | cut -c1-16)" = "$sum" ] || {
    echo "upstream-host: $archive changed while it was copied" >&2; exit 1; }
  tar -xzf "$work/entry/$name" -C "$work/src"
  tree=$work/src/luajit-2.1
  [ -f "$tree/src/luajit.c" ] || { echo "upstream-host: $name holds no luajit-2.1/src" >&2; exit 1; }
  paths="PREFIX=/usr MULTILIB=lib/$multiarch"
  # shellcheck disable=SC2086
  make -C "$tree" -j"$jobs" $paths >"$work/build.log" 2>&1 || {
    tail -n 30 "$work/build.log" >&2; echo "upstream-host: the build of $name failed" >&2; exit 1; }
  # shellcheck disable=SC2086
  make -C "$tree" install $paths DESTDIR="$work/entry/root" >>"$work/build.log" 2>&1 || {
    tail -n 30 "$work/build.log" >&2; echo "upstream-host: the install of $name failed" >&2; exit 1; }
  lib=$work/entry/root/usr/lib/$multiarch/libluajit-5.1.so
  [ -x "$work/entry/root/usr/bin/luajit" ] && [ -e "$lib" ] || {
    echo "upstream-host: the install holds no luajit or libluajit-5.1.so" >&2; exit 1; }
  # What the tests take this host to be: the v2.1 branch, GC64, compiling.
  "$work/entry/root/usr/bin/luajit" -e '
    assert(jit.version:find("^LuaJIT 2%.1%."), jit.version)
    assert(require("ffi").abi("gc64"), "not a GC64 build")
    assert(jit.status(), "the JIT compiler is off")' || {
    echo "upstream-host: the interpreter built from $name is not the expected LuaJIT 2.1" >&2; exit 1; }
  cp "$work/build.log" "$work/entry/"
  mv "$work/entry" "$entry"
fi

rm -rf "$output/root"
cp -a "$entry/root" "$output/"
echo "$output/root/usr/lib/$multiarch" > "$output/libdir"
