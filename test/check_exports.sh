#!/bin/sh
# The module exports luaopen_vorlix alone and links no Lua runtime.
set -eu
module=$1
exports=$(nm -D --defined-only "$module" | awk '{print $3}')
if [ "$exports" != "luaopen_vorlix" ]; then
  echo "unexpected exported symbols:"; echo "$exports"; exit 1
fi
if ldd "$module" | grep -E 'liblua5\.1\.so|libluajit'; then
  echo "the module links a Lua runtime"; exit 1
fi
echo "exports: luaopen_vorlix; no Lua runtime linked"
