#!/bin/sh
# Usage: apicheck-lua.sh OUTPUT [CC]
# Writes to OUTPUT a PUC Lua 5.1 interpreter built from Debian's source
# package of the installed lua5.1, with the C API's argument and stack
# checks on (LUA_USE_APICHECK: a misuse, such as a push past what
# lua_checkstack reserved, fails an assertion and aborts). Like Debian's
# lua5.1 it has the core linked in and exports the Lua API (-Wl,-E with
# Debian's version script), so C modules that link no Lua runtime load
# into it.
#
# The build is kept in ${XDG_CACHE_HOME:-~/.cache}/vorlix (VORLIX_CACHE
# overrides), keyed by the package version and this script; only the first
# run fetches and compiles. Fetching uses apt lists of its own with a
# deb-src entry for the system's suite, on the URIs that the system's apt
# sources give that suite: the system's apt set-up is not changed. Needs
# dpkg-source and dpkg-architecture (dpkg-dev).
set -eu
output=$1
cc=${2:-cc}

# write_src_list and apt_in: the apt lists and cache of a fetch of its own.
. "$(dirname "$0")/apt-uris.sh"

version=$(dpkg-query -W -f='${Version}' lua5.1 2>/dev/null) || {
  echo "apicheck-lua: lua5.1 is not installed" >&2; exit 1; }
for tool in dpkg-source dpkg-architecture apt-get flock; do
  command -v $tool >/dev/null || { echo "apicheck-lua: $tool is missing" >&2; exit 1; }
done
recipe=$(cksum < "$0" | cut -d' ' -f1)
cache=${VORLIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorlix}
entry=$cache/lua5.1_$version-apicheck-$recipe

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9  # another build tree may be filling the same entry
if [ ! -x "$entry/lua" ]; then
  work=$(mktemp -d "$entry.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  write_src_list apicheck-lua "$work" lua5.1-src
  apt_in "$work" update
  (cd "$work" && apt_in "$work" source "lua5.1=$version" >/dev/null)
  src=$(find "$work" -maxdepth 1 -type d -name 'lua5.1-*')
  printf '#define DEB_HOST_MULTIARCH "%s"\n' "$(dpkg-architecture -qDEB_HOST_MULTIARCH)" \
    > "$src/src/lua5.1-deb-multiarch.h"
  # What upstream's linux target compiles (all but luac), with the checks,
  # linked as Debian links its lua5.1.
  (cd "$src/src" &&
    $cc -O2 -DLUA_USE_LINUX -DLUA_USE_APICHECK -o lua \
      $(ls *.c | grep -v -e '^luac\.c$' -e '^print\.c$') \
      -Wl,-E -Wl,--version-script=../debian/version-script -lm -ldl -lreadline)
  # The checks are assertions: NDEBUG in CC would compile them out.
  grep -q -F 'L->top < L->ci->top' "$src/src/lua" || {
    echo "apicheck-lua: the API checks are not compiled in" >&2; exit 1; }
  mkdir "$work/entry"
  cp "$src/src/lua" "$work/entry/lua"
  cp "$work"/*.dsc "$work"/*.tar.* "$work/entry/"
  mv "$work/entry" "$entry"
fi
cp "$entry/lua" "$output"
