#!/bin/sh
# The rock as a user meets it: both rockspecs pass luarocks lint; as an
# unprivileged user (nobody, when this runs as root), luarocks make --local
# builds the checkout's rockspec into $HOME/.luarocks (the release's at a
# release commit, vorlix-scm-1.rockspec past it), luarocks pack makes a
# binary rock of it, and luarocks install puts that rock into a fresh tree.
# Each host given then requires the module from that tree alone. No rock
# registry is used: LuaFileSystem is the system's (--deps-mode none), which
# the user's LuaRocks configuration names as provided (rocks_provided, as the
# README says), so that no install reports it missing. luarocks test then
# runs the rockspec's test command (test/rock_test.sh) in the checkout.
# The release's version is the same in the rockspec and the changelog;
# vorlix-inspect --version gives CMake's, which past a release says so.
# usage: luarocks_install.sh LUAROCKS SOURCE_DIR HOST...
set -eu
luarocks=$1 source=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src" "$work/home" "$work/pack"
# The checkout without its history and build directories (build*/, as in .gitignore).
tar -C "$source" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$work/src" -xf -
cd "$work/src"

for spec in vorlix-*.rockspec; do "$luarocks" lint "$spec"; done
release=$(ls vorlix-*-*.rockspec | grep -v scm)
version=${release#vorlix-}
version=${version%-*.rockspec}
suffix=$(sed -n 's/^set(VORLIX_VERSION_SUFFIX "\([^"]*\)")$/\1/p' CMakeLists.txt)
rockspec=$release rock_version=$version
[ -z "$suffix" ] || rockspec=vorlix-scm-1.rockspec rock_version=scm
# The newest release's section: an "Unreleased" one may stand above it.
changelog=$(sed -n 's/^## //p' CHANGELOG.md | grep -vx 'Unreleased' | head -n 1)
[ "$changelog" = "$version" ] || { echo "CHANGELOG.md starts with $changelog, the rockspec is $version"; exit 1; }

if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody "$work/src" "$work/home" "$work/pack"
  chmod 755 "$work"
  run_as="setpriv --reuid=nobody --regid=nogroup --clear-groups"
else
  run_as=""
fi
as_user() { $run_as env HOME="$work/home" "$@"; }

mkdir "$work/home/.luarocks"
[ -z "$run_as" ] || chown nobody "$work/home/.luarocks"
as_user "$luarocks" config --scope user rocks_provided.luafilesystem 1.8.0-1 >/dev/null
as_user "$luarocks" make --local --deps-mode none "$rockspec" >"$work/make.out" 2>&1 ||
  { cat "$work/make.out"; exit 1; }
if grep -i "missing" "$work/make.out"; then echo "luarocks make reports a missing dependency"; exit 1; fi
as_user "$luarocks" --local show vorlix | grep -q 'luafilesystem >= 1.6 (using 1.8.0-1)' ||
  { echo "luarocks does not take LuaFileSystem 1.8.0 as the system's"; exit 1; }
local_tree="$work/home/.luarocks"
test -f "$local_tree/lib/lua/5.1/vorlix.so" || { echo "no vorlix.so in \$HOME/.luarocks"; exit 1; }
# A rock build leaves the tests out, and its module is a stripped release build.
test ! -e build.luarocks/test || { echo "the rock build configured the tests"; exit 1; }
nm "$local_tree/lib/lua/5.1/vorlix.so" 2>&1 | grep -q 'no symbols' || { echo "the rock's vorlix.so is not stripped"; exit 1; }

as_user "$luarocks" test "$rockspec" >"$work/test.out" 2>&1 || { cat "$work/test.out"; echo "luarocks test failed"; exit 1; }
tail -n 1 "$work/test.out"

cd "$work/pack"
as_user "$luarocks" --local pack vorlix
rock=$(ls "$work/pack"/vorlix-"$rock_version"-1.*.rock)
"$luarocks" install --tree "$work/tree" --deps-mode none "$rock"
test -f "$work/tree/lib/lua/5.1/vorlix.so" || { echo "no vorlix.so in the tree"; exit 1; }
inspect_version=$("$work/tree/bin/vorlix-inspect" --version)
[ "$inspect_version" = "vorlix-inspect $version$suffix" ] ||
  { echo "vorlix-inspect --version says '$inspect_version', not $version$suffix"; exit 1; }

for host in "$@"; do
  LUA_CPATH="$work/tree/lib/lua/5.1/?.so;;" LUA_PATH="" "$host" -e '
    assert(require "vorlix" == true)
    assert(("  x  "):trim() == "x")
    assert(type(lfs.currentdir) == "function")
    assert(marshal.decode(marshal.encode({1, "a"}))[2] == "a")
    print("required from the installed rock: ok")'
done
