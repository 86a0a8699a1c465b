#!/bin/bash
# Usage: nginx_test.sh OPENRESTY_DIR MODULE_DIR AB [REQUESTS]
# vorlix inside nginx's Lua module, as most LuaJIT users run it: Debian's
# nginx and libnginx-mod-http-lua from the tree that
# scripts/openresty-host.sh unpacked in OPENRESTY_DIR, on OpenResty's
# LuaJIT, two worker processes on 127.0.0.1 and a port found free here.
# init_by_lua requires vorlix (MODULE_DIR/vorlix.so) and test/nginx_app.lua.
#  1. Both workers run with their JIT compiler on.
#  2. A value with a cycle, sharing, a closure and a hooked table, encoded
#     into a lua_shared_dict by one worker, decodes whole in each of the two.
#  3. A load run with ab: REQUESTS (20000) requests, 32 at a time, of
#     /mix (save or load of values of 100 B to 1 MiB, see nginx_app.lua):
#     none may fail, nginx's log may hold no error, and each worker's
#     resident memory after the first thousand requests may grow by at most
#     RSS_SLACK_KB (16 MiB) to the end. Prints the figures.
#  4. 40 requests of /timer, whose hooks start timers while the collector
#     runs full cycles: every one succeeds, both workers live on, and
#     nginx's log holds no error.
# The nginx it starts (its own prefix directory, pid file and logs) is
# stopped on every exit, and the whole test on its own after 100 s
# (VORLIX_NGINX_SECONDS)
# (before CTest's time-out, which would kill this shell and leave nginx
# running). VORLIX_NGINX_ENV (NAME=VALUE words) is given to
# nginx alone: the sanitized build preloads the runtime there.
set -eu
tree=$(cd "$1" && pwd)
module_dir=$(cd "$2" && pwd)
ab=$3
requests=${4:-20000}
concurrency=32
step=1000
rss_slack_kb=${RSS_SLACK_KB:-16384}
test_dir=$(cd "$(dirname "$0")" && pwd)
root=$tree/root
nginx=$root/usr/sbin/nginx
libdir=$(cat "$tree/libdir")

prefix=$(mktemp -d "${TMPDIR:-/tmp}/vorlix-nginx.XXXXXX")
master=""
workers=""
watchdog=""
cleanup() {
  status=$?
  [ -z "$watchdog" ] || kill "$watchdog" 2>/dev/null || true
  if [ -n "$master" ] && kill -0 "$master" 2>/dev/null; then
    kill -TERM "$master" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$master" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$master" 2>/dev/null || true
    wait "$master" 2>/dev/null || true
  fi
  for pid in $workers; do kill -KILL "$pid" 2>/dev/null || true; done
  if [ "$status" -ne 0 ] && [ -f "$prefix/error.log" ]; then
    echo "--- nginx's error log (last lines)"
    tail -n 30 "$prefix/error.log"
  fi
  rm -rf "$prefix"
  exit "$status"
}
trap cleanup EXIT
trap 'echo "FAIL stopped (time-out or signal)"; exit 1' INT TERM HUP
# The watchdog takes its sleep with it when stopped, and holds none of
# this test's output open.
(
  trap 'kill "$nap" 2>/dev/null; exit 0' TERM
  sleep "${VORLIX_NGINX_SECONDS:-100}" & nap=$!
  wait "$nap" && kill -TERM $$
) > /dev/null 2>&1 &
watchdog=$!

fail() { echo "FAIL $*"; exit 1; }

# GET PATH: the body of one reply (a connection of its own).
get() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.0\r\nHost: localhost\r\n\r\n' "$1" >&3
  sed '1,/^\r$/d' <&3
  exec 3<&-
}

# The processes whose parent is $1 (from /proc: procps may be missing).
children() {
  for stat in /proc/[0-9]*/stat; do
    read -r pid _ _ ppid _ < "$stat" 2>/dev/null || continue
    [ "$ppid" = "$1" ] && echo "$pid"
  done
  return 0
}

# The workers' resident memory, in KiB, "pid:kb pid:kb".
rss() {
  for pid in $workers; do
    printf '%s:%s ' "$pid" "$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")"
  done
}

write_conf() {
  user=""
  # Workers of a master started as root would run as nobody, who may not
  # read the build tree.
  [ "$(id -u)" -ne 0 ] || user="user root root;"
  cat > "$prefix/nginx.conf" <<EOF
load_module "$root/usr/lib/nginx/modules/ndk_http_module.so";
load_module "$root/usr/lib/nginx/modules/ngx_http_lua_module.so";
$user
daemon off;
master_process on;
worker_processes 2;
pid "$prefix/nginx.pid";
error_log "$prefix/error.log" warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path "$prefix/body";
  proxy_temp_path "$prefix/proxy";
  fastcgi_temp_path "$prefix/fastcgi";
  uwsgi_temp_path "$prefix/uwsgi";
  scgi_temp_path "$prefix/scgi";
  lua_package_path "$root/usr/share/lua/5.1/?.lua;$test_dir/?.lua;;";
  lua_package_cpath "$module_dir/?.so;;";
  lua_shared_dict vorlix_streams 64m;
  init_by_lua_block { nginx_app = require "nginx_app" }
  server {
    listen 127.0.0.1:$port reuseport;
    location = /jit { content_by_lua_block { nginx_app.jit() } }
    location = /save { content_by_lua_block { nginx_app.save() } }
    location = /load { content_by_lua_block { nginx_app.load() } }
    location = /mix { content_by_lua_block { nginx_app.mix() } }
    location = /timer { content_by_lua_block { nginx_app.timer() } }
    location = /failing { content_by_lua_block { nginx_app.failing() } }
  }
}
EOF
}

# Start: a port picked at random, another when it is taken; nginx's
# modules find their LuaJIT library in the unpacked tree.
ldd "$root/usr/lib/nginx/modules/ngx_http_lua_module.so" | grep -q 'libluajit-5\.1\.so' ||
  fail "ngx_http_lua_module.so links no libluajit-5.1.so"
started=""
for attempt in $(seq 10); do
  port=$(( 20000 + (RANDOM * 32768 + RANDOM + $$ + attempt) % 30000 ))
  write_conf
  : > "$prefix/error.log"
  # shellcheck disable=SC2086
  env ${VORLIX_NGINX_ENV:-} LD_LIBRARY_PATH="$libdir" "$nginx" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
  master=$!
  for _ in $(seq 100); do
    if ! kill -0 "$master" 2>/dev/null; then break; fi
    if [ -f "$prefix/nginx.pid" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      started=yes; break
    fi
    sleep 0.1
  done
  [ -n "$started" ] && break
  kill -0 "$master" 2>/dev/null && fail "nginx did not answer on 127.0.0.1:$port"
  wait "$master" 2>/dev/null || true
  master=""
  grep -q 'Address already in use' "$prefix/error.log" || { cat "$prefix/error.log"; fail "nginx did not start"; }
done
[ -n "$started" ] || fail "no free port found"
for _ in $(seq 50); do
  workers=$(children "$master" | tr '\n' ' ')
  [ "$(echo $workers | wc -w)" -eq 2 ] && break
  sleep 0.1
done
[ "$(echo $workers | wc -w)" -eq 2 ] || fail "nginx runs $(echo $workers | wc -w) workers, not 2"
echo "nginx $("$nginx" -v 2>&1 | sed 's/.*: //') on 127.0.0.1:$port, workers $workers"

# 1, 2: every worker compiles, and decodes what one of them saved.
saved=$(get /save)
case $saved in "saved by "*) ;; *) fail "/save answered: $saved" ;; esac
checked=" "
for _ in $(seq 200); do
  [ "$(get /jit)" = on ] || fail "a worker runs with its JIT compiler off"
  reply=$(get /load)
  case $reply in
    "checked by "*) pid=${reply#checked by }; case $checked in *" $pid "*) ;; *) checked="$checked$pid " ;; esac ;;
    *) fail "/load answered: $reply" ;;
  esac
  [ "$(echo $checked | wc -w)" -ge 2 ] && break
done
[ "$(echo $checked | wc -w)" -eq 2 ] || fail "only worker$checked answered /load"
echo "ok: ${saved}, checked by both workers:$checked"

# 3: the load run, in steps of $step requests, memory read after each.
command -v "$ab" >/dev/null || fail "no $ab (apache2-utils)"
done_requests=0
baseline=""
peak_growth=0
begin=$(date +%s.%N)
while [ "$done_requests" -lt "$requests" ]; do
  n=$(( requests - done_requests < step ? requests - done_requests : step ))
  "$ab" -q -n "$n" -c "$concurrency" "http://127.0.0.1:$port/mix" > "$prefix/ab.out" 2>&1 ||
    { cat "$prefix/ab.out"; fail "ab failed"; }
  grep -q "^Complete requests: *$n$" "$prefix/ab.out" || { cat "$prefix/ab.out"; fail "requests not complete"; }
  grep -q "^Failed requests: *0$" "$prefix/ab.out" || { cat "$prefix/ab.out"; fail "failed requests"; }
  ! grep -q "^Non-2xx responses" "$prefix/ab.out" || { cat "$prefix/ab.out"; fail "replies other than 200"; }
  done_requests=$(( done_requests + n ))
  now=$(rss)
  echo "after $done_requests requests: worker RSS (KiB) $now"
  if [ -z "$baseline" ]; then
    baseline=$now
  else
    for entry in $now; do
      pid=${entry%%:*} kb=${entry#*:}
      for base in $baseline; do
        [ "${base%%:*}" = "$pid" ] || continue
        growth=$(( kb - ${base#*:} ))
        [ "$growth" -le "$peak_growth" ] || peak_growth=$growth
      done
    done
  fi
done
end=$(date +%s.%N)
echo "ok: $requests requests of /mix, $concurrency at a time, 0 failed, in $(awk "BEGIN { printf \"%.1f\", $end - $begin }") s"
echo "worker RSS growth after the first $step requests: at most $peak_growth KiB (allowed $rss_slack_kb)"
[ "$peak_growth" -le "$rss_slack_kb" ] || fail "worker memory grows under load"
for pid in $workers; do kill -0 "$pid" 2>/dev/null || fail "worker $pid is gone"; done
if grep -E '\[(error|crit|alert|emerg)\]' "$prefix/error.log"; then fail "errors in nginx's log"; fi
echo "ok: no error in nginx's log"

# 4: hooks that start timers, the collector running full cycles.
bad=0
for i in $(seq 40); do
  reply=$(get /timer 2>/dev/null) || reply=""
  [ "$reply" = ok ] || bad=$((bad + 1))
done
[ "$bad" -eq 0 ] || fail "$bad of 40 requests of /timer failed"
for pid in $workers; do kill -0 "$pid" 2>/dev/null || fail "worker $pid is gone after /timer"; done
if grep -E '\[(error|crit|alert|emerg)\]' "$prefix/error.log"; then fail "errors in nginx's log after /timer"; fi
echo "ok: 40 requests of /timer, both workers live"

# 5: requests whose encodes fail, 50 each, 250 frames deep: each worker's
# resident memory stays within 64 MiB of what it was after the first.
failing_base=""
for i in $(seq 12); do
  reply=$(get /failing 2>/dev/null) || reply=""
  [ "$reply" = ok ] || fail "request $i of /failing answered: $reply"
  [ "$i" -eq 2 ] && failing_base=$(rss)
done
now=$(rss)
for entry in $now; do
  pid=${entry%%:*} kb=${entry#*:}
  for base in $failing_base; do
    [ "${base%%:*}" = "$pid" ] || continue
    growth=$(( kb - ${base#*:} ))
    echo "worker $pid: $growth KiB more resident after 10 more requests of /failing"
    [ "$growth" -le 65536 ] || fail "worker $pid grows with failed calls"
  done
done
if grep -E '\[(error|crit|alert|emerg)\]' "$prefix/error.log"; then fail "errors in nginx's log after /failing"; fi
echo "ok: 12 requests of /failing"
