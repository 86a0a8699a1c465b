// The Lua state each fuzz input runs in: PUC Lua 5.1 or LuaJIT (whichever
// the target links) with its standard libraries and the module, a memory
// budget and an instruction budget, over malloc or over a pool without
// block headers.
#pragma once

#include <lua.hpp>

#include "header_free_alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int luaopen_vorlix(lua_State *L);

namespace fuzz_host {

// A state may hold this much; past it an allocation fails and Lua raises
// "not enough memory", so a hostile size ends as an ordinary error.
constexpr size_t memory_budget = 256u << 20;

// Lua code of the input (source-text function bodies) may run this many
// instructions; past it every instruction raises, so that no loop can
// catch the error and go on.
constexpr int instruction_budget = 1000000;
constexpr int hook_period = 1000;

struct Budget {
  size_t in_use = 0;
  long instructions_left = instruction_budget;
  header_free::Pool *pool = nullptr;  // null: blocks from malloc
};

inline void *budget_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  Budget *budget = static_cast<Budget *>(ud);
  if (!ptr) osize = 0;
  if (budget->pool) {
    if (nsize > osize && budget->in_use - osize + nsize > memory_budget) return nullptr;
    void *block = header_free::Pool::alloc(budget->pool, ptr, osize, nsize);
    if (block || nsize == 0) budget->in_use = budget->in_use - osize + nsize;
    return block;
  }
  if (nsize == 0) {
    std::free(ptr);
    budget->in_use -= osize;
    return nullptr;
  }
  if (nsize > osize && budget->in_use - osize + nsize > memory_budget) return nullptr;
  void *block = std::realloc(ptr, nsize);
  if (block) budget->in_use = budget->in_use - osize + nsize;
  return block;
}

inline void count_hook(lua_State *L, lua_Debug *) {
  void *ud;
  lua_getallocf(L, &ud);
  Budget *budget = static_cast<Budget *>(ud);
  budget->instructions_left -= hook_period;
  if (budget->instructions_left <= 0) {
    lua_sethook(L, count_hook, LUA_MASKCOUNT, 1);
    luaL_error(L, "instruction budget spent");
  }
}

// A state with the standard libraries and the module. Aborts on failure,
// which does not depend on the input. LuaJIT (GC64, as the targets need)
// takes the host's allocator like PUC Lua.
inline lua_State *open(Budget *budget) {
  lua_State *L = lua_newstate(budget_alloc, budget);
  if (!L) std::abort();
  luaL_openlibs(L);
  lua_pushcfunction(L, luaopen_vorlix);
  if (lua_pcall(L, 0, 0, 0) != 0) std::abort();
#if defined(VORLIX_LUAJIT_BETA3)
  // Debian's LuaJIT 2.1.0-beta3 runs its interpreter only: its compiled
  // traces crash now and then by themselves (see test/compare.lua), so a
  // crash would not reproduce from its input alone, and they do not run the
  // count hook that enforces the instruction budget on the input's code
  // (the decoder's target loads it).
  if (luaL_dostring(L, "jit.off() jit.flush()") != 0) std::abort();
#elif defined(VORLIX_LUAJIT_OPENRESTY)
  // OpenResty's LuaJIT 2.1 keeps its compiler on: its target is a round
  // trip, which runs no code of the input's.
  if (luaL_dostring(L, "assert(jit.status())") != 0) std::abort();
#endif
  return L;
}

// Runs the harness's own chunk, then starts counting instructions.
inline void start(lua_State *L, const char *setup) {
  if (luaL_loadstring(L, setup) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
    std::fprintf(stderr, "fuzz setup failed: %s\n", lua_tostring(L, -1));
    std::abort();
  }
  lua_sethook(L, count_hook, LUA_MASKCOUNT, hook_period);
}

// Calls the global function `name` with the input as a string and a
// boolean; a string result is a broken property: it is printed and the
// process aborts, which libFuzzer reports as a crash with the input. The
// function catches the errors of what it runs; an error that still leaves it
// is a budget running out in its own code, or else a fault of the harness.
inline void check(lua_State *L, const Budget &budget, const char *name, const char *bytes, size_t n,
                  bool flag) {
  lua_getglobal(L, name);
  lua_pushlstring(L, bytes, n);
  lua_pushboolean(L, flag);
  int status = lua_pcall(L, 2, 1, 0);
  if (status == LUA_ERRMEM || (status != 0 && budget.instructions_left <= 0)) return;
  if (status != 0 && lua_isstring(L, -1) && std::strcmp(lua_tostring(L, -1), "not enough memory") == 0) return;
  if (status != 0) {
    std::fprintf(stderr, "%s raised: %s\n", name, lua_tostring(L, -1));
    std::abort();
  }
  if (lua_isstring(L, -1)) {
    std::fprintf(stderr, "%s: %s\n", name, lua_tostring(L, -1));
    std::abort();
  }
  lua_pop(L, 1);
}

}  // namespace fuzz_host
