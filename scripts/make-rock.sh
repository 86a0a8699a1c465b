#!/bin/sh
# The source rock of the release, vorlix-VERSION-1.src.rock in OUT_DIR (default:
# the current directory), for a rock server or `luarocks install`. VERSION is
# CMake's project() version, and the rock holds vorlix-VERSION-1.rockspec and
# vorlix-VERSION.tar.gz (the files under vorlix-VERSION/), which the
# rockspec's source names.
# The sources are `git archive` of TREE: by default the tag vVERSION where it
# exists, else HEAD. Outside a git checkout (the release's own tarball), they
# are the directory's files, build directories left out.
# usage: make-rock.sh [OUT_DIR [TREE]]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-.}" && cd "${1:-.}" && pwd)
tree=${2:-}
luarocks=${LUAROCKS:-luarocks}
version=$(sed -n 's/^project(vorlix VERSION \([0-9][0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || { echo "make-rock: no version in $top/CMakeLists.txt"; exit 1; }
name=vorlix-$version
spec=$name-1.rockspec
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

if [ "$(git -C "$top" rev-parse --show-toplevel 2>/dev/null)" = "$top" ]; then
  if [ -z "$tree" ]; then
    tree=HEAD
    git -C "$top" rev-parse -q --verify "refs/tags/v$version" >/dev/null && tree=v$version
  fi
  git -C "$top" archive --format=tar.gz --prefix="$name/" -o "$stage/$name.tar.gz" "$tree"
  git -C "$top" show "$tree:$spec" >"$stage/$spec" 2>/dev/null ||
    { echo "make-rock: $tree has no $spec for the version $version of CMakeLists.txt"; exit 1; }
  echo "make-rock: $name from $tree"
else
  [ -f "$top/$spec" ] || { echo "make-rock: no $spec for the version $version of CMakeLists.txt"; exit 1; }
  mkdir "$stage/$name"
  tar -C "$top" --exclude=./.git --exclude='./build*' --exclude='./*.rock' -cf - . | tar -C "$stage/$name" -xf -
  tar -C "$stage" -czf "$stage/$name.tar.gz" "$name"
  rm -rf "${stage:?}/$name"
  cp "$top/$spec" "$stage/$spec"
fi

# luarocks pack fetches source.url from a temporary directory of its own,
# where the archive's bare name is not found: it packs a copy of the
# rockspec that names the archive by its absolute path (and checks that the
# archive unpacks to source.dir). The rock then gets the rockspec as
# released, which finds the archive beside it wherever the rock is built.
mkdir "$stage/pack"
sed "s|^\( *url = \)\"$name.tar.gz\"|\1\"file://$stage/$name.tar.gz\"|" "$stage/$spec" >"$stage/pack/$spec"
grep -q "file://$stage/$name.tar.gz" "$stage/pack/$spec" ||
  { echo "make-rock: the source.url of $spec is not \"$name.tar.gz\""; exit 1; }
(cd "$stage/pack" && "$luarocks" pack "$spec" >/dev/null)
rock=$name-1.src.rock
(cd "$stage" && mv "pack/$rock" . && zip -q "$rock" "$spec")
unzip -l "$stage/$rock" | grep -q " $name.tar.gz$" || { echo "make-rock: $rock lacks $name.tar.gz"; exit 1; }
mv "$stage/$rock" "$out/$rock"
echo "make-rock: $out/$rock"
