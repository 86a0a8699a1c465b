#!/bin/sh
# The upstream tarball that dpkg-buildpackage -S (source format 3.0 (quilt))
# takes from the directory above the tree: lua-vorlix_VERSION.orig.tar.gz,
# VERSION being debian/changelog's upstream version (1.2.0, or 1.2.0+dev
# past a release). In a git checkout it is `git archive` of TREE (default
# HEAD) without debian/, so .commit names the commit; elsewhere (a copy
# of the files) the directory's files without debian/ and build
# directories. It replaces an orig tarball of that name: past a release
# the version stays 1.2.0+dev from commit to commit.
# usage: make-orig.sh [TREE]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-HEAD}
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
upstream=${version%-*}
upstream=${upstream#*:}
orig=$(dirname "$top")/lua-vorlix_$upstream.orig.tar.gz
if [ "$(git -C "$top" rev-parse --show-toplevel 2>/dev/null)" = "$top" ]; then
  git -C "$top" archive --format=tar.gz --prefix="lua-vorlix-$upstream/" -o "$orig.tmp" "$tree" -- . ':!debian'
else
  tar -C "$top" --exclude=./.git --exclude=./debian --exclude='./build*' --exclude='./obj-*' --exclude='./*.rock' \
    --transform "s|^\\.|lua-vorlix-$upstream|" -czf "$orig.tmp" .
fi
mv "$orig.tmp" "$orig"
echo "make-orig: $orig"
