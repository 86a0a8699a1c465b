#!/bin/sh
# What a build says it is: at a release commit the release (CMake's
# project() version, its rockspec, the changelog's newest section, the
# Debian changelog's newest entry, vorlix-inspect --version); past a
# release, in every one of them, a version that says so: the suffix "+dev"
# in CMakeLists.txt, an Unreleased section above the release's, an
# UNRELEASED Debian entry RELEASE+dev-1, the manual page's RELEASE+dev, and
# the inspector's RELEASE+dev with the commit it was built from (in a git
# checkout).
# usage: version_test.sh SOURCE_DIR INSPECT
set -eu
source=$1 inspect=$2
fail() { echo "FAIL $*"; exit 1; }
release=$(sed -n 's/^project(vorlix VERSION \([0-9][0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
suffix=$(sed -n 's/^set(VORLIX_VERSION_SUFFIX "\([^"]*\)")$/\1/p' "$source/CMakeLists.txt")
[ -n "$release" ] || fail "no project() version in CMakeLists.txt"
[ -f "$source/vorlix-$release-1.rockspec" ] || fail "no vorlix-$release-1.rockspec for the release $release"
top=$(sed -n 's/^## //p' "$source/CHANGELOG.md" | head -n 1)
newest=$(sed -n 's/^## //p' "$source/CHANGELOG.md" | grep -vx Unreleased | head -n 1)
[ "$newest" = "$release" ] || fail "CHANGELOG.md's newest release is $newest, CMake's $release"
debian=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
distribution=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Distribution)
case $suffix in
  "")
    [ "$top" = "$release" ] || fail "CHANGELOG.md has a section $top above the release $release"
    [ "$debian" = "$release-1" ] || fail "the Debian version is $debian, the release $release"
    expected="vorlix-inspect $release" ;;
  +dev)
    [ "$top" = Unreleased ] || fail "past the release $release, CHANGELOG.md has no Unreleased section"
    [ "$debian" = "$release+dev-1" ] && [ "$distribution" = UNRELEASED ] ||
      fail "past the release $release, the Debian entry is $debian for $distribution"
    expected="vorlix-inspect $release+dev"
    if [ -e "$source/.git" ] && command -v git >/dev/null; then
      expected="$expected (commit $(git -C "$source" rev-parse --short HEAD))"
    fi ;;
  *) fail "the version suffix '$suffix' is not +dev" ;;
esac
page=$(sed -n 's/^\.TH VORLIX-INSPECT 1 "[0-9-]*" "vorlix \([^"]*\)".*/\1/p' "$source/docs/vorlix-inspect.1")
[ "$page" = "$release$suffix" ] || fail "the manual page is of vorlix $page, not $release$suffix"
said=$("$inspect" --version)
[ "$said" = "$expected" ] || fail "vorlix-inspect --version says '$said', not '$expected'"
echo "version: $said (Debian $debian)"
