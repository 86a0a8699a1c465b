#!/bin/sh
# The source rock as a rock server hands it out: scripts/make-rock.sh packs
# the checkout as it stands (its tracked files with their edits, through
# git stash create; HEAD when nothing is edited), the archive it packed is
# removed, and from another directory luarocks install builds the rock into
# a fresh tree. Each host given then requires the module from that tree
# alone; the tree also holds vorlix-inspect of the sources' version and
# the rock's docs/. Past a release the rock is RELEASE.dev and the inspector
# names the commit it was packed from. No rock registry is used
# (--deps-mode none).
# usage: luarocks_src_rock.sh LUAROCKS SOURCE_DIR HOST...
set -eu
luarocks=$1 source=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/rock" "$work/elsewhere"
release=$(sed -n 's/^project(vorlix VERSION \([0-9][0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
suffix=$(sed -n 's/^set(VORLIX_VERSION_SUFFIX "\([^"]*\)")$/\1/p' "$source/CMakeLists.txt")
version=$release
[ -z "$suffix" ] || version=$release.dev
rock=vorlix-$version-1.src.rock

tree="" in_git=""
if [ "$(git -C "$source" rev-parse --show-toplevel 2>/dev/null)" = "$source" ]; then
  in_git=yes
  # The stash commit is made only where there are edits, and is left dangling;
  # it needs a committer, which a bare CI machine may not have set up.
  tree=$(git -C "$source" -c user.name=vorlix-test -c user.email=vorlix-test@localhost stash create)
fi
LUAROCKS=$luarocks sh "$source/scripts/make-rock.sh" "$work/rock" $tree
# Self-contained: the rockspec and the sources, nothing else.
unzip -Z1 "$work/rock/$rock" | sort >"$work/listing"
printf '%s\n' "vorlix-$version-1.rockspec" "vorlix-$version.tar.gz" | diff - "$work/listing" ||
  { echo "$rock holds other files than the rockspec and the archive"; exit 1; }
unzip -p "$work/rock/$rock" "vorlix-$version-1.rockspec" | grep -q "^ *url = \"vorlix-$version.tar.gz\",$" ||
  { echo "the rockspec in $rock does not name its archive alone"; exit 1; }

cd "$work/elsewhere"
"$luarocks" install --tree "$work/tree" --deps-mode none "$work/rock/$rock"
test -f "$work/tree/lib/lua/5.1/vorlix.so" || { echo "no vorlix.so in the tree"; exit 1; }
inspect_version=$("$work/tree/bin/vorlix-inspect" --version)
expected="vorlix-inspect $release$suffix"
# Past a release, the commit packed, from the archive's .commit (export-subst).
if [ -n "$suffix" ] && [ -n "$in_git" ]; then
  expected="$expected (commit $(git -C "$source" rev-parse --short "${tree:-HEAD}"))"
fi
[ "$inspect_version" = "$expected" ] ||
  { echo "vorlix-inspect --version says '$inspect_version', not '$expected'"; exit 1; }
test -f "$work/tree/lib/luarocks/rocks-5.1/vorlix/$version-1/docs/stream-format.md" ||
  { echo "the rock does not ship docs/stream-format.md"; exit 1; }

for host in "$@"; do
  LUA_CPATH="$work/tree/lib/lua/5.1/?.so;;" LUA_PATH="" "$host" -e '
    assert(require "vorlix" == true)
    assert(("  x  "):trim() == "x")
    assert(type(lfs.currentdir) == "function")
    assert(marshal.decode(marshal.encode({1, "a"}))[2] == "a")
    print("required from the installed source rock: ok")'
done
