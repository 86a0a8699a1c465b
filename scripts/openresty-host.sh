#!/bin/sh
# Usage: openresty-host.sh OUTPUT
# Lays out in the directory OUTPUT the fourth test host: OpenResty's LuaJIT
# 2.1 (Debian's luajit2, libluajit2-5.1-2 and libluajit2-5.1-dev), and
# nginx with its Lua module (nginx, libnginx-mod-http-lua and -ndk,
# lua-resty-core, lua-resty-lrucache), which Debian links against that
# LuaJIT. These packages conflict with Debian's luajit, so they are not
# installed: apt-get download fetches the .deb files and dpkg -x unpacks
# them. OUTPUT then holds
#   root/     the unpacked tree (root/usr/bin/luajit, root/usr/sbin/nginx,
#             root/usr/lib/ARCH/libluajit-5.1.so, the modules, resty's Lua)
#   luajit    the interpreter's wrapper (run by the dynamic loader with the
#             unpacked library first on its search path, for that process
#             only, if it needs the library: a child process of another
#             host finds its own)
#   libdir    one line: the directory of the unpacked libluajit-5.1.so
#
# The tree is kept in ${XDG_CACHE_HOME:-~/.cache}/vorlix (VORLIX_CACHE
# overrides), keyed by the versions of luajit2 and nginx and this script;
# only the first run downloads. The system's apt sources are used as they
# stand (the host's packages come from its own suites and security
# updates), with apt lists of this script's own: the system's apt state is
# not changed.
set -eu
mkdir -p "$1"
output=$(cd "$1" && pwd)
packages="luajit2 libluajit2-5.1-2 libluajit2-5.1-common libluajit2-5.1-dev
  nginx libnginx-mod-http-lua libnginx-mod-http-ndk lua-resty-core lua-resty-lrucache"

for tool in apt-get apt-cache dpkg dpkg-architecture flock; do
  command -v $tool >/dev/null || { echo "openresty-host: $tool is missing" >&2; exit 1; }
done
recipe=$(cksum < "$0" | cut -d' ' -f1)
cache=${VORLIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorlix}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# versions [own]: "luajit2's version_nginx's version", empty when the lists
# at hand (the system's, or with "own" this script's) offer either package.
versions() {
  if [ "${1:-}" = own ]; then show="own_apt apt-cache"; else show=apt-cache; fi
  v=$($show show --no-all-versions luajit2 nginx 2>/dev/null |
    awk '/^Version:/ { printf "%s%s", sep, $2; sep = "_" }')
  case $v in *_*) echo "$v" ;; *) echo "" ;; esac
}
entry_of() { echo "$cache/openresty_$(echo "$1" | tr ':~' '..')-$recipe"; }

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9  # another build tree may be filling the same entry
# The system's lists name the versions when they are current enough; an
# entry for them needs no network.
entry=""
known=$(versions)
[ -n "$known" ] && entry=$(entry_of "$known")
if [ -z "$entry" ] || [ ! -x "$entry/root/usr/bin/luajit" ]; then
  work=$(mktemp -d "$cache/openresty.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/lists/partial" "$work/debs"
  # own_apt TOOL ARGS...: apt with this script's lists and cache (their
  # paths may hold spaces: each option is one word). apt runs downloads as
  # _apt, who may not reach a cache under /root.
  own_apt() {
    tool=$1
    shift
    "$tool" -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work" -o "APT::Sandbox::User=$(id -un)" "$@"
  }
  own_apt apt-get -qq update
  current=$(versions own)
  [ -n "$current" ] || {
    echo "openresty-host: no apt source configured here offers luajit2 and nginx" >&2
    echo "  (see /etc/apt/sources.list and /etc/apt/sources.list.d/)" >&2
    exit 1
  }
  entry=$(entry_of "$current")
  if [ ! -x "$entry/root/usr/bin/luajit" ]; then
    # shellcheck disable=SC2086
    (cd "$work/debs" && own_apt apt-get -qq download $packages)
    for deb in "$work"/debs/*.deb; do dpkg -x "$deb" "$work/root"; done
    mkdir -p "$work/entry"
    mv "$work/root" "$work/entry/root"
    ls "$work/debs" > "$work/entry/packages"
    [ -x "$work/entry/root/usr/bin/luajit" ] && [ -x "$work/entry/root/usr/sbin/nginx" ] || {
      echo "openresty-host: the packages hold no luajit or nginx" >&2; exit 1; }
    mv "$work/entry" "$entry"
  fi
fi

libdir=$output/root/usr/lib/$multiarch
rm -rf "$output/root"
cp -a "$entry/root" "$entry/packages" "$output/"
[ -e "$libdir/libluajit-5.1.so" ] || { echo "openresty-host: no libluajit-5.1.so in $libdir" >&2; exit 1; }
echo "$libdir" > "$output/libdir"
# Debian's luajit2 links the VM into the interpreter, which then needs no
# library path (and the loader, run as a command, would leave LeakSanitizer
# a block of its own to report in the sanitized build); otherwise the
# loader runs it with the unpacked library first.
if ldd "$output/root/usr/bin/luajit" | grep -q 'libluajit-5\.1\.so'; then
  loader=$(ldd "$output/root/usr/bin/luajit" | awk '$1 ~ /^\/.*\/ld-linux/ { print $1 }')
  [ -n "$loader" ] || { echo "openresty-host: no dynamic loader found for luajit" >&2; exit 1; }
  run="$loader --library-path \"$libdir\" --argv0 \"\$0\" \"$output/root/usr/bin/luajit\""
else
  run="\"$output/root/usr/bin/luajit\""
fi
cat > "$output/luajit" <<EOF
#!/bin/sh
exec $run "\$@"
EOF
chmod +x "$output/luajit"
