#!/bin/sh
# Profiles marshal under callgrind: one data set and phase per run, costs
# counted inside the phase's function (marshal.encode, decode or clone) only.
#   sh bench/profile.sh [BUILD_DIR] [SET:PHASE ...]
# Default: every data set, encode and decode. Writes BUILD_DIR/profile/
# SET-PHASE.callgrind and SET-PHASE.txt: the costs by operation
# (bench/profile_summary.lua) and the top functions by own cost.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[ $# -gt 0 ] && shift
case $build in /*) ;; *) build=$root/$build ;; esac
out=$build/profile
mkdir -p "$out"

# A lua5.1 whose core functions have names (see profile_host.c).
host=$build/profile_host
if [ ! -x "$host" ] || [ "$root/bench/profile_host.c" -nt "$host" ]; then
  cc -O2 -g -std=c99 $(pkg-config --cflags lua5.1) "$root/bench/profile_host.c" -o "$host" \
    -Wl,-E "$(pkg-config --variable=libdir lua5.1)/liblua5.1.a" -lm -ldl
fi

specs=$*
if [ -z "$specs" ]; then
  for set in doubles records record blobs config list100 list1000 graph closures; do
    specs="$specs $set:encode $set:decode"
  done
fi

for spec in $specs; do
  name=$(echo "$spec" | tr ':' '-')
  phase=${spec#*:}
  # Only the phase's own function counts: a decode run encodes its input first.
  LUA_CPATH="$build/?.so;;" valgrind --tool=callgrind -q \
    --callgrind-out-file="$out/$name.callgrind" --toggle-collect="marshal_$phase*" \
    "$host" "$root/bench/bench.lua" --profile "$spec"
  {
    echo "== $spec: where the instructions go"
    callgrind_annotate --tree=calling --inclusive=yes --threshold=100 "$out/$name.callgrind" 2>/dev/null |
      lua5.1 "$root/bench/profile_summary.lua"
    echo
    echo "== $spec: functions by own cost"
    callgrind_annotate --threshold=98 "$out/$name.callgrind" 2>/dev/null | sed -n '/^Ir/,$p' | head -30
  } > "$out/$name.txt" 2>&1
  echo "profile: $out/$name.txt"
done
