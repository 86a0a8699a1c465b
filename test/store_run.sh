#!/bin/bash
# Runs a Lua script against one of the examples' stores, or skips (status 77)
# saying what is missing:
#   store_run.sh sqlite HOST SCRIPT [ARGS...]
#     HOST must load LuaSQL's SQLite driver (Debian: lua-sql-sqlite3);
#   store_run.sh redis HOST SCRIPT [ARGS...]
#     HOST must load redis-lua (Debian: lua-redis). A redis-server of its own
#     (Debian: redis-server) is started on 127.0.0.1 and a free port, in a
#     temporary directory, with nothing saved to disk (--save '', no
#     append-only file); the script gets its address, 127.0.0.1:PORT, as its
#     last argument. The server is stopped on every exit, and the whole run
#     after VORLIX_REDIS_SECONDS (100) seconds, before CTest's time-out,
#     which would kill this shell and leave the server running.
# scripts/install-deps.sh installs the packages.
set -u
store=$1 host=$2
shift 2

skip() {
  echo "SKIP: $*; scripts/install-deps.sh installs it"
  exit 77
}

case $store in
  sqlite)
    "$host" -e 'require "luasql.sqlite3"' >/dev/null 2>&1 ||
      skip "$host cannot load luasql.sqlite3 (Debian: lua-sql-sqlite3)"
    exec "$host" "$@"
    ;;
  redis) ;;
  *) echo "usage: store_run.sh sqlite|redis HOST SCRIPT [ARGS...]"; exit 2 ;;
esac

"$host" -e 'require "redis"' >/dev/null 2>&1 || skip "$host cannot load redis-lua (Debian: lua-redis)"
server=$(command -v redis-server) || skip "no redis-server (Debian: redis-server)"
cli=$(command -v redis-cli) || skip "no redis-cli (Debian: redis-tools, with redis-server)"

# The server and its client run without what a sanitized build gives the
# hosts (the preloaded AddressSanitizer runtime): they are not the module's.
plain="env -u LD_PRELOAD -u ASAN_OPTIONS -u UBSAN_OPTIONS"
dir=$(mktemp -d "${TMPDIR:-/tmp}/vorlix-redis.XXXXXX")
pid=""
watchdog=""
child=""
cleanup() {
  status=$?
  [ -z "$watchdog" ] || kill "$watchdog" 2>/dev/null || true
  [ -z "$child" ] || kill -KILL "$child" 2>/dev/null || true
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  [ -z "$pid" ] || wait "$pid" 2>/dev/null || true
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && [ -f "$dir/redis.log" ]; then
    echo "--- redis-server's log (last lines)"
    tail -n 20 "$dir/redis.log"
  fi
  rm -rf "$dir"
  exit "$status"
}
trap cleanup EXIT
trap 'echo "FAIL stopped (time-out or signal)"; exit 1' INT TERM HUP
(
  trap 'kill "$nap" 2>/dev/null; exit 0' TERM
  sleep "${VORLIX_REDIS_SECONDS:-100}" & nap=$!
  wait "$nap" && kill -TERM $$
) >/dev/null 2>&1 &
watchdog=$!

# A port picked at random, another when it is taken.
port=""
for attempt in $(seq 10); do
  try=$(( 20000 + (RANDOM * 32768 + RANDOM + $$ + attempt) % 30000 ))
  : >"$dir/redis.log"
  $plain "$server" --bind 127.0.0.1 --port "$try" --dir "$dir" --save '' --appendonly no \
    --daemonize no --logfile "$dir/redis.log" &
  pid=$!
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    if [ "$($plain "$cli" -h 127.0.0.1 -p "$try" ping 2>/dev/null)" = PONG ]; then port=$try; break; fi
    sleep 0.05
  done
  [ -n "$port" ] && break
  if kill -0 "$pid" 2>/dev/null; then echo "FAIL redis-server does not answer on 127.0.0.1:$try"; exit 1; fi
  wait "$pid" 2>/dev/null
  pid=""
  grep -q 'Address already in use' "$dir/redis.log" || { cat "$dir/redis.log"; echo "FAIL redis-server did not start"; exit 1; }
done
[ -n "$port" ] || { echo "FAIL no free port found"; exit 1; }
echo "$($plain "$server" --version | cut -d' ' -f1-3) on 127.0.0.1:$port, in $dir"

# In the background, so that a signal runs the trap at once, not when the
# script ends.
"$host" "$@" "127.0.0.1:$port" &
child=$!
wait "$child"
