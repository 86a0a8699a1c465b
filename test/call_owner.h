// A Lua state whose encode frame holds a call object at its state slot: the
// owner of the blocks that a buffer or a numbering grows into in a test.
#pragma once

#include <lua.hpp>

#include "marshal/call.h"
#include "marshal/frame.h"

template <class Payload>
struct call_owner {
  lua_State *L = luaL_newstate();
  Payload *object = nullptr;
  call_owner() {
    lua_settop(L, encode_frame::state);
    bool reset;
    object = reinterpret_cast<Payload *>(call_take(L, call_kind::encoder, sizeof(Payload), encode_frame::state, 1, &reset, no_cache));
    lua_pop(L, 1);
  }
  ~call_owner() { lua_close(L); }
  call_owner(const call_owner &) = delete;
  call_owner &operator=(const call_owner &) = delete;
};
