/* vorlix_clock: the clocks of the benchmark's per-process runner
 * (bench/pairs.lua, bench/worker.lua). Never installed.
 *
 *   now() -> wall, cpu, faults   seconds of CLOCK_MONOTONIC, seconds of this
 *       process's CPU time (user and system, CLOCK_PROCESS_CPUTIME_ID: page
 *       faults count) and the minor page faults taken so far.
 *   mkfifo(path) -> true | nil, message   a named pipe, mode 0600. */
#include <lauxlib.h>
#include <lua.h>

#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

static double seconds(clockid_t id) {
  struct timespec t;
  clock_gettime(id, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int now_call(lua_State *L) {
  struct rusage usage;
  double wall = seconds(CLOCK_MONOTONIC);
  double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
  getrusage(RUSAGE_SELF, &usage);
  lua_pushnumber(L, wall);
  lua_pushnumber(L, cpu);
  lua_pushnumber(L, (lua_Number)usage.ru_minflt);
  return 3;
}

static int mkfifo_call(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  if (mkfifo(path, 0600) != 0) {
    lua_pushnil(L);
    lua_pushfstring(L, "%s: %s", path, strerror(errno));
    return 2;
  }
  lua_pushboolean(L, 1);
  return 1;
}

int luaopen_vorlix_clock(lua_State *L) {
  static const luaL_Reg functions[] = {{"now", now_call}, {"mkfifo", mkfifo_call}, {NULL, NULL}};
  lua_newtable(L);
  luaL_register(L, NULL, functions);
  return 1;
}
