#!/bin/sh
# Usage: wine_run.sh LOADER PREFIX DIR PROGRAM [ARG...]
# Runs the Windows program PROGRAM under Wine's LOADER (Debian's wine64 is
# in its lib directory, not on PATH), in the prefix PREFIX that the
# windows:prefix test made, from the directory DIR, with Wine's own
# messages off. The program's exit status is this script's.
set -eu
loader=$1 prefix=$2 dir=$3
shift 3
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cd "$dir"
exec "$loader" "$@"
