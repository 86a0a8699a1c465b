#!/bin/sh
# Usage: windows_exchange.sh DIR LINUX_HOST MODULE_DIR WINE_RUN... -- WINDOWS_HOST WINDOWS_SCRIPT
# Streams both ways between a Linux host and a Windows host (exchange.lua):
# the Linux host writes, the Windows host reads and writes, the Linux host
# reads. DIR is a scratch directory, the same for both; MODULE_DIR holds
# vorlix.so, and LUA_CPATH names vorlix.dll's for the Windows host.
set -eu
dir=$1 linux=$2 cpath="$3/?.so;;"
shift 3
wine=""
while [ "$1" != "--" ]; do wine="$wine \"$1\""; shift; done
shift
windows=$1 script=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
LUA_CPATH="$cpath" "$linux" "$here/exchange.lua" write "$dir/from-linux"
eval "$wine \"$windows\" \"$script\" read \"Z:$dir/from-linux\""
eval "$wine \"$windows\" \"$script\" write \"Z:$dir/from-windows\""
LUA_CPATH="$cpath" "$linux" "$here/exchange.lua" read "$dir/from-windows"
rm -f "$dir/from-linux" "$dir/from-windows"
