#!/bin/bash
# Usage: openresty_example_test.sh OPENRESTY_DIR MODULE_DIR
# VORLIX_NGINX_ENV (NAME=VALUE words) is given to nginx: the sanitized
# build preloads its runtime so.
# The OpenResty example (examples/openresty/) as a user runs it: its
# nginx.conf and vorlix_cache.lua in a prefix directory whose path holds a
# space, with MODULE_DIR's vorlix.so on lua_package_cpath, under Debian's
# nginx and nginx's Lua module on OpenResty's LuaJIT, from the tree that
# scripts/openresty-host.sh unpacked in OPENRESTY_DIR. Only what a test
# needs is changed in the configuration: the modules loaded from that tree,
# its Lua path, a free port (reuseport, so both workers take connections)
# and the temporary paths. Then:
#  1. /set saves a value with a cycle; /get answers with it from both
#     workers, each decoding it once and then taking it from its lrucache;
#  2. a second /set replaces it: each worker decodes the new stream once;
#  3. /get of a key never set is a 404;
#  4. nginx's error log holds no warning, nor anything worse: require
#     "vorlix" in init_by_lua sets its globals before the _G write guard.
set -eu
tree=$(cd "$1" && pwd)
module_dir=$(cd "$2" && pwd)
test_dir=$(cd "$(dirname "$0")" && pwd)
root=$tree/root
nginx=$root/usr/sbin/nginx
libdir=$(cat "$tree/libdir")

prefix=$(mktemp -d "${TMPDIR:-/tmp}/vorlix openresty.XXXXXX")
master=""
cleanup() {
  status=$?
  if [ -n "$master" ] && kill -0 "$master" 2>/dev/null; then
    kill -TERM "$master" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$master" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$master" 2>/dev/null || true
    wait "$master" 2>/dev/null || true
  fi
  if [ "$status" -ne 0 ] && [ -f "$prefix/logs/error.log" ]; then
    echo "--- nginx's error log (last lines)"
    tail -n 30 "$prefix/logs/error.log"
  fi
  rm -rf "$prefix"
  exit "$status"
}
trap cleanup EXIT
trap 'echo "FAIL stopped (time-out or signal)"; exit 1' INT TERM HUP
fail() { echo "FAIL $*"; exit 1; }

cp "$test_dir/../examples/openresty/vorlix_cache.lua" "$prefix/"
mkdir "$prefix/logs"

# GET PATH: "STATUS BODY" of one reply (a connection of its own).
get() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.0\r\nHost: localhost\r\n\r\n' "$1" >&3
  reply=$(tr -d '\r' <&3)
  exec 3<&-
  printf '%s %s\n' "$(echo "$reply" | sed -n '1s/^HTTP\/1\.[01] \([0-9]*\).*/\1/p')" "$(echo "$reply" | sed '1,/^$/d')"
}

write_conf() {
  {
    echo "load_module \"$root/usr/lib/nginx/modules/ndk_http_module.so\";"
    echo "load_module \"$root/usr/lib/nginx/modules/ngx_http_lua_module.so\";"
    # Workers of a master started as root would run as nobody, who may not
    # read the build tree.
    [ "$(id -u)" -ne 0 ] || echo "user root root;"
    echo "daemon off;"
    sed -e "s|\"/path/to/vorlix/build-demo/?.so;;\"|\"$module_dir/?.so;;\"|" \
        -e "s|lua_package_path \"\$prefix/?.lua;;\";|lua_package_path \"\$prefix/?.lua;$root/usr/share/lua/5.1/?.lua;;\";|" \
        -e "s|listen 127.0.0.1:8080;|listen 127.0.0.1:$port reuseport;|" \
        -e "s|^http {|http {\n  client_body_temp_path \"$prefix/body\"; proxy_temp_path \"$prefix/proxy\";\n  fastcgi_temp_path \"$prefix/fastcgi\"; uwsgi_temp_path \"$prefix/uwsgi\"; scgi_temp_path \"$prefix/scgi\";|" \
        "$test_dir/../examples/openresty/nginx.conf"
  } > "$prefix/nginx.conf"
  for line in "$module_dir/?.so;;" "$root/usr/share/lua/5.1/?.lua" "127.0.0.1:$port reuseport" "$prefix/body"; do
    grep -qF "$line" "$prefix/nginx.conf" || fail "examples/openresty/nginx.conf has no line for $line"
  done
}

started=""
for attempt in $(seq 10); do
  port=$(( 20000 + (RANDOM * 32768 + RANDOM + $$ + attempt) % 30000 ))
  write_conf
  : > "$prefix/logs/error.log"
  env ${VORLIX_NGINX_ENV:-} LD_LIBRARY_PATH="$libdir" "$nginx" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/logs/error.log" &
  master=$!
  for _ in $(seq 100); do
    kill -0 "$master" 2>/dev/null || break
    if [ -f "$prefix/logs/nginx.pid" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      started=yes; break
    fi
    sleep 0.1
  done
  [ -n "$started" ] && break
  kill -0 "$master" 2>/dev/null && fail "nginx did not answer on 127.0.0.1:$port"
  wait "$master" 2>/dev/null || true
  master=""
  grep -q 'Address already in use' "$prefix/logs/error.log" || { cat "$prefix/logs/error.log"; fail "nginx did not start"; }
done
[ -n "$started" ] || fail "no free port found"

# read_back NAME: 200 requests of /get; each worker's first reply decodes,
# its others take the kept value. Prints the workers seen.
read_back() {
  local now="" before="" reply pid
  for _ in $(seq 200); do
    reply=$(get "/get?key=hero")
    case $reply in
      "200 $1 rope true (decoded now) by worker "*)
        pid=${reply##* }
        case " $now " in *" $pid "*) fail "worker $pid decoded the same stream twice" ;; esac
        case " $before " in *" $pid "*) fail "worker $pid decoded after it kept the value" ;; esac
        now="$now $pid" ;;
      "200 $1 rope true (decoded before) by worker "*)
        pid=${reply##* }
        case " $now " in *" $pid "*) ;; *) fail "worker $pid kept a value it never decoded" ;; esac
        case " $before " in *" $pid "*) ;; *) before="$before $pid" ;; esac ;;
      *) fail "/get answered: $reply" ;;
    esac
  done
  [ "$(echo $now | wc -w)" -eq 2 ] || fail "$(echo $now | wc -w) workers answered, not 2"
  echo "$1: decoded once by each of the workers$now, then kept"
}

[ "$(get "/set?key=hero&name=Mira")" = "200 saved" ] || fail "/set did not save"
read_back Mira
[ "$(get "/set?key=hero&name=Ada")" = "200 saved" ] || fail "the second /set did not save"
read_back Ada
case $(get "/get?key=nobody") in "404 "*) ;; *) fail "/get of a key never set is not a 404" ;; esac

if grep -E '\[(warn|error|crit|alert|emerg)\]' "$prefix/logs/error.log"; then
  fail "nginx's error log holds the lines above"
fi
echo "the OpenResty example: ok, nothing in nginx's error log"
