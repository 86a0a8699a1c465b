#!/bin/sh
# Usage: wine_prefix.sh LOADER PREFIX
# Makes a fresh Wine prefix for the windows: tests (its first start takes
# some 5 s; the tests then start Windows programs in it in a fraction of
# that). Nothing asks for Mono or Gecko: they are switched off.
set -eu
loader=$1 prefix=$2
rm -rf "$prefix"
mkdir -p "$prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$loader" cmd /c exit 0 >/dev/null 2>&1 || true
[ -d "$prefix/drive_c/windows" ] || { echo "wine_prefix: $loader made no prefix in $prefix" >&2; exit 1; }
mkdir -p "$prefix/drive_c/work"
echo "Wine prefix ready: $prefix"
