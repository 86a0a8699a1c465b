#!/bin/sh
# Usage: bench-deps.sh BUILD
# What make bench needs beyond the build and the tests, where this machine
# can get it. Nothing here is needed to build or test vorlix: whatever is
# missing, it says so and exits 0, and bench/bench.lua reports the data set
# or peer it could not have.
# * The Debian packages whose files are the benchmark's real data:
#   iso-codes (iso_639-3.json and iso_3166-2.json, its JSON documents),
#   xkb-data (evdev.xml, the XML tree) and perl (perldiag.pod of its
#   perl-modules, the text of the word counts).
# * lua-cmsgpack, as BUILD/cmsgpack.so. No Debian package ships it; Debian's
#   redis source package carries its C file (deps/lua/src/lua_cmsgpack.c,
#   lua-cmsgpack 0.4.0), unchanged by Debian's patches. apt-get source
#   fetches that package with a deb-src list of this script's own, made
#   from the system's apt sources (the same mirrors), and lists of its own:
#   the system's apt state is not changed. The C file is kept in
#   ${XDG_CACHE_HOME:-~/.cache}/vorlix (VORLIX_CACHE overrides), keyed by
#   this script, so only the first run downloads. It is built with its
#   nesting limit (LUACMSGPACK_MAX_NESTING, 16 in the file, past which it
#   writes nil) raised to 10000, so that the benchmark's linked lists fit;
#   its Lua stack then stops it first under PUC Lua, at about 4000 levels.
set -eu
[ $# -eq 1 ] || { echo "usage: bench-deps.sh BUILD" >&2; exit 2; }
build=$1
say() { echo "bench-deps: $*"; }

if command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
  missing=""
  # PACKAGE FILE: the package is wanted where no file matches FILE.
  for want in "iso-codes /usr/share/iso-codes/json/iso_3166-2.json" \
              "xkb-data /usr/share/X11/xkb/rules/evdev.xml" \
              "perl /usr/share/perl/5.*/pod/perldiag.pod"; do
    set -- $want
    # shellcheck disable=SC2086
    ls -d $2 >/dev/null 2>&1 || missing="$missing $1"
  done
  if [ -n "$missing" ]; then
    say "installing$missing (the real data of the benchmark)"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    # shellcheck disable=SC2086
    { $sudo apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing; } ||
      say "could not install$missing: the benchmark goes without the data sets they carry"
  fi
fi

recipe=$(cksum < "$0" | cut -d' ' -f1)
cache=${VORLIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorlix}
entry="$cache/cmsgpack-$recipe"
nesting=10000

# fetch: lays out $entry/lua_cmsgpack.c and $entry/source (the package and
# version it came from); fails with a message on standard error.
fetch() {
  for tool in apt-get dpkg-source flock; do
    command -v $tool >/dev/null 2>&1 || { echo "$tool is missing" >&2; return 1; }
  done
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9  # another build tree may be filling the same entry
  [ -f "$entry/lua_cmsgpack.c" ] && return 0
  work=$(mktemp -d "$cache/cmsgpack.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/lists/partial" "$work/parts" "$work/src"
  # The system's sources, as source lists: deb822 files with their Types
  # made deb-src, one-line entries with deb made deb-src.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" > "$work/parts/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" > "$work/parts/$(basename "$f").list"
  done
  # apt runs downloads as _apt, who may not reach a cache under /root.
  apt="-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=$work/parts
    -o Dir::State::Lists=$work/lists -o Dir::Cache=$work -o APT::Sandbox::User=$(id -un)"
  # shellcheck disable=SC2086
  apt-get -qq $apt update >&2 || { echo "apt-get update of the source lists failed" >&2; return 1; }
  # shellcheck disable=SC2086
  (cd "$work/src" && apt-get -qq $apt source --download-only redis >&2) ||
    { echo "no source package redis in the system's apt sources" >&2; return 1; }
  (cd "$work/src" && dpkg-source --no-check -q -x redis_*.dsc tree >&2) ||
    { echo "dpkg-source could not unpack redis" >&2; return 1; }
  file="$work/src/tree/deps/lua/src/lua_cmsgpack.c"
  [ -f "$file" ] || { echo "the redis source package holds no deps/lua/src/lua_cmsgpack.c" >&2; return 1; }
  mkdir -p "$work/entry"
  cp "$file" "$work/entry/lua_cmsgpack.c"
  basename "$work"/src/redis_*.dsc .dsc > "$work/entry/source"
  mv "$work/entry" "$entry"
}

if [ ! -f "$entry/lua_cmsgpack.c" ]; then
  say "fetching lua-cmsgpack's C file from Debian's redis source package"
  if ! reason=$( (fetch) 2>&1 >/dev/null); then
    say "no lua-cmsgpack: $(echo "$reason" | tail -n 1); the benchmark goes without it"
    exit 0
  fi
fi
# BUILD/cmsgpack.entry names the entry that BUILD/cmsgpack.so was built from.
if [ ! -f "$build/cmsgpack.so" ] || [ "$(cat "$build/cmsgpack.entry" 2>/dev/null)" != "$entry" ]; then
  cc=${CC:-cc}
  # shellcheck disable=SC2046
  $cc -O2 -fPIC -shared $(pkg-config --cflags lua5.1) -DLUACMSGPACK_MAX_NESTING=$nesting \
    "$entry/lua_cmsgpack.c" -o "$build/cmsgpack.so" ||
    { say "could not build lua-cmsgpack; the benchmark goes without it"; rm -f "$build/cmsgpack.so"; exit 0; }
  echo "$entry" > "$build/cmsgpack.entry"
  say "built $build/cmsgpack.so from $(cat "$entry/source")"
fi
