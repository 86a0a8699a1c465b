#!/bin/sh
# luarocks make installs vorlix.so into a tree (--tree) and into
# $HOME/.luarocks (--local, run as an unprivileged user when this runs as
# root); each host given then requires the module from the tree alone.
# LuaRocks builds inside the source tree, so it builds a copy of it.
# usage: luarocks_install.sh LUAROCKS SOURCE_DIR HOST...
set -eu
luarocks=$1 source=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src" "$work/home"
# The checkout without its history and build directories (build*/, as in .gitignore).
tar -C "$source" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$work/src" -xf -

require_from() {
  for host in "$@"; do
    LUA_CPATH="$cpath" LUA_PATH="" "$host" -e '
      assert(require "vorlix" == true)
      assert(("  x  "):trim() == "x")
      assert(type(lfs.currentdir) == "function")
      assert(type(marshal) == "table")
      print("required from the tree: ok")'
  done
}

cd "$work/src"
HOME="$work/home" "$luarocks" make --tree "$work/tree" vorlix-scm-1.rockspec
test -f "$work/tree/lib/lua/5.1/vorlix.so" || { echo "no vorlix.so in the tree"; exit 1; }
test -x "$work/tree/bin/vorlix-inspect" || { echo "no vorlix-inspect in the tree"; exit 1; }
# A rock build leaves the tests out.
test ! -e build.luarocks/test || { echo "the rock build configured the tests"; exit 1; }
cpath="$work/tree/lib/lua/5.1/?.so"
require_from "$@"

rm -rf build.luarocks
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody "$work/src" "$work/home"
  chmod 755 "$work"
  run_as="setpriv --reuid=nobody --regid=nogroup --clear-groups"
else
  run_as=""
fi
$run_as env HOME="$work/home" "$luarocks" make --local vorlix-scm-1.rockspec
test -f "$work/home/.luarocks/lib/lua/5.1/vorlix.so" || { echo "no vorlix.so in \$HOME/.luarocks"; exit 1; }
cpath="$work/home/.luarocks/lib/lua/5.1/?.so"
require_from "$@"
