#!/bin/sh
# The source rock, vorlix-VERSION-1.src.rock in OUT_DIR (default: the
# current directory), for a rock server or `luarocks install`; it holds
# vorlix-VERSION-1.rockspec and vorlix-VERSION.tar.gz (the files under
# vorlix-VERSION/), which the rockspec's source names.
# The sources are `git archive` of TREE: by default the tag vRELEASE where it
# exists, else HEAD. Outside a git checkout (the release's own tarball), they
# are the directory's files, build directories left out.
# VERSION is the sources' own: at a release commit CMake's project()
# version (RELEASE) and its rockspec, vorlix-RELEASE-1.rockspec; past a
# release (VORLIX_VERSION_SUFFIX "+dev" in CMakeLists.txt) RELEASE.dev,
# the version LuaRocks gives a development rock, and the rockspec is
# vorlix-scm-1.rockspec with that version and the archive as its source.
# usage: make-rock.sh [OUT_DIR [TREE]]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-.}" && cd "${1:-.}" && pwd)
tree=${2:-}
luarocks=${LUAROCKS:-luarocks}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# release FILE, suffix FILE: the CMakeLists.txt's project() version and its suffix.
release_of() { sed -n 's/^project(vorlix VERSION \([0-9][0-9.]*\).*/\1/p' "$1"; }
suffix_of() { sed -n 's/^set(VORLIX_VERSION_SUFFIX "\([^"]*\)")$/\1/p' "$1"; }

git=""
if [ "$(git -C "$top" rev-parse --show-toplevel 2>/dev/null)" = "$top" ]; then
  git=yes
  if [ -z "$tree" ]; then
    tree=HEAD
    release=$(release_of "$top/CMakeLists.txt")
    git -C "$top" rev-parse -q --verify "refs/tags/v$release" >/dev/null && tree=v$release
  fi
  git -C "$top" show "$tree:CMakeLists.txt" >"$stage/CMakeLists.txt"
else
  cp "$top/CMakeLists.txt" "$stage/CMakeLists.txt"
fi
release=$(release_of "$stage/CMakeLists.txt")
[ -n "$release" ] || { echo "make-rock: no version in CMakeLists.txt"; exit 1; }
case $(suffix_of "$stage/CMakeLists.txt") in
  "") version=$release from=vorlix-$release-1.rockspec ;;
  +dev) version=$release.dev from=vorlix-scm-1.rockspec ;;
  *) echo "make-rock: a version suffix other than +dev in CMakeLists.txt"; exit 1 ;;
esac
name=vorlix-$version
spec=$name-1.rockspec

if [ -n "$git" ]; then
  git -C "$top" archive --format=tar.gz --prefix="$name/" -o "$stage/$name.tar.gz" "$tree"
  git -C "$top" show "$tree:$from" >"$stage/$from" 2>/dev/null ||
    { echo "make-rock: $tree has no $from for the version $version of its CMakeLists.txt"; exit 1; }
  echo "make-rock: $name from $tree"
else
  [ -f "$top/$from" ] || { echo "make-rock: no $from for the version $version of CMakeLists.txt"; exit 1; }
  mkdir "$stage/$name"
  tar -C "$top" --exclude=./.git --exclude='./build*' --exclude='./*.rock' -cf - . | tar -C "$stage/$name" -xf -
  tar -C "$stage" -czf "$stage/$name.tar.gz" "$name"
  rm -rf "${stage:?}/$name"
  cp "$top/$from" "$stage/$from"
fi
if [ "$from" != "$spec" ]; then
  # The development rock: the checkout's rockspec, with the version and the
  # archive of the sources it was packed from.
  awk -v version="$version-1" -v name="$name" '
    /^version = "scm-1"$/ { print "version = \"" version "\""; next }
    /^source = \{/ { print "source = {"; print "  -- The sources as packed by scripts/make-rock.sh, beside this file."
      print "  url = \"" name ".tar.gz\","; print "  dir = \"" name "\","; skip = 1; next }
    skip && /^\}/ { skip = 0 }
    !skip { print }' "$stage/$from" >"$stage/$spec"
  rm "$stage/$from"
  grep -q "^version = \"$version-1\"$" "$stage/$spec" || { echo "make-rock: $from has no version = \"scm-1\""; exit 1; }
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
