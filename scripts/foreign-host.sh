#!/bin/sh
# Usage: foreign-host.sh ARCH OUTPUT SOURCE_DIR [JOBS]
# A test host of another architecture (ARCH: s390x, big-endian, or arm64),
# run by qemu-user: Debian's lua5.1 of that architecture (and its luajit,
# where Debian has one), with LuaFileSystem and the C and C++ runtimes,
# unpacked beside the system's with apt-get download and dpkg -x (the
# system's apt state and packages are not changed), and vorlix.so and
# vorlix-inspect built for it from SOURCE_DIR by Debian's cross compiler.
# OUTPUT then holds
#   root/      the unpacked tree
#   build/     the cross build: vorlix.so (LuaFileSystem loaded with
#              require "lfs", the lfs.so of root/), vorlix-inspect
#   lua5.1, luac5.1, luajit (where there is one), vorlix-inspect
#              wrappers that run them under qemu with root/ as the root
#              of their file names
# qemu-user and g++-TRIPLE (Debian's cross compiler) are installed with
# apt-get when missing. The unpacked tree is kept in
# ${XDG_CACHE_HOME:-~/.cache}/vorlix (VORLIX_CACHE overrides), keyed by ARCH
# and this script: only the first run downloads.
set -eu
arch=$1
mkdir -p "$2"
output=$(cd "$2" && pwd)
source=$(cd "$3" && pwd)
jobs=${4:-4}
case $arch in
  s390x) triple=s390x-linux-gnu qemu=qemu-s390x luajit="" ;;
  arm64) triple=aarch64-linux-gnu qemu=qemu-aarch64 luajit="luajit libluajit-5.1-2 libluajit-5.1-common" ;;
  *) echo "foreign-host: no recipe for the architecture $arch (s390x, arm64)" >&2; exit 1 ;;
esac
packages="lua5.1 liblua5.1-0 liblua5.1-0-dev libc6 libreadline8 libtinfo6 lua-filesystem
  libstdc++6 libgcc-s1 $luajit"

missing=""
command -v "$qemu" >/dev/null || missing="$missing qemu-user"
command -v "$triple-g++" >/dev/null || missing="$missing g++-$triple"
if [ -n "$missing" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "foreign-host: installing$missing"
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null ||
    { echo "foreign-host: cannot install$missing" >&2; exit 1; }
fi
for tool in apt-get dpkg flock cmake "$qemu" "$triple-g++" "$triple-gcc"; do
  command -v "$tool" >/dev/null || { echo "foreign-host: $tool is missing" >&2; exit 1; }
done

recipe=$(cksum < "$0" | cut -d' ' -f1)
cache=${VORLIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorlix}
entry=$cache/foreign_$arch-$recipe
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9  # another build tree may be filling the same entry
if [ ! -x "$entry/root/usr/bin/lua5.1" ]; then
  work=$(mktemp -d "$cache/foreign.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/lists/partial" "$work/debs"
  # apt-get for ARCH alone, with lists and a cache of its own (each option
  # one word: the paths may hold spaces). apt runs downloads as _apt, who
  # may not reach a cache under /root.
  own_apt() {
    apt-get -qq -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work" -o "APT::Sandbox::User=$(id -un)" \
      -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch" "$@"
  }
  own_apt update
  # shellcheck disable=SC2086
  (cd "$work/debs" && own_apt download $packages)
  for deb in "$work"/debs/*.deb; do dpkg -x "$deb" "$work/root"; done
  [ -x "$work/root/usr/bin/lua5.1" ] || { echo "foreign-host: the packages hold no lua5.1" >&2; exit 1; }
  mkdir "$work/entry"
  mv "$work/root" "$work/entry/root"
  ls "$work/debs" > "$work/entry/packages"
  mv "$work/entry" "$entry"
fi
rm -rf "$output/root"
cp -a "$entry/root" "$entry/packages" "$output/"
root=$output/root

# The wrappers: a child process they start (io.popen) is the system's
# shell, which runs these wrappers again for the emulated programs.
wrap() {
  cat > "$output/$1" <<WRAPPER
#!/bin/sh
exec $qemu -L "$root" "$2" "\$@"
WRAPPER
  chmod +x "$output/$1"
}
wrap lua5.1 "$root/usr/bin/lua5.1"
wrap luac5.1 "$root/usr/bin/luac5.1"
rm -f "$output/luajit"
[ -z "$luajit" ] || wrap luajit "$root/usr/bin/luajit"
wrap vorlix-inspect "$output/build/vorlix-inspect"
"$output/lua5.1" -e 'assert(require "lfs")' ||
  { echo "foreign-host: $arch's lua5.1 does not run under $qemu" >&2; exit 1; }

# The cross build; the Lua headers are the host's (luaconf.h includes the
# architecture's lua5.1-deb-multiarch.h, from root/).
CPATH="$root/usr/include/$triple" cmake -S "$source" -B "$output/build" -DCMAKE_SYSTEM_NAME=Linux \
  -DCMAKE_SYSTEM_PROCESSOR="$arch" -DCMAKE_C_COMPILER="$triple-gcc" -DCMAKE_CXX_COMPILER="$triple-g++" \
  -DCMAKE_BUILD_TYPE=Release -DVORLIX_LFS_LINK=OFF -DLUA_INCLUDE_DIR="$root/usr/include/lua5.1" \
  >"$output/configure.log" 2>&1 || { cat "$output/configure.log" >&2; exit 1; }
CPATH="$root/usr/include/$triple" cmake --build "$output/build" -j "$jobs" --target vorlix vorlix-inspect \
  >"$output/build.log" 2>&1 || { tail -n 30 "$output/build.log" >&2; exit 1; }
echo "foreign-host: $arch: $(sed -n 's/^lua5\.1_\([^_]*\)_.*/lua5.1 \1/p' "$output/packages")${luajit:+, luajit} under $qemu"
