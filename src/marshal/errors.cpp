// The module's own errors, positioned at the calling Lua code.
#include "marshal/errors.h"

#include <cstdarg>

#include "marshal/codec.h"

namespace {
// The C function that runs in the frame ar names (from lua_getstack on
// L), or null for a Lua function. Pushes one value on L for a moment.
lua_CFunction frame_cfunction(lua_State *L, lua_Debug *ar) {
  lua_getinfo(L, "f", ar);
  const lua_CFunction f = lua_tocfunction(L, -1);
  lua_pop(L, 1);
  return f;
}
}  // namespace

int marshal_error(lua_State *L, const char *fmt, ...) {
  // A walk deeper than one frame's stack goes on in segments (see
  // codec.h), C functions of the module's own between the marshal function
  // and the Lua code that called it. Each costs one slot for a moment here.
  int level = 0;
  lua_Debug ar;
  while (lua_getstack(L, level, &ar)) {
    const lua_CFunction f = frame_cfunction(L, &ar);
    if (f != encode_segment && f != decode_segment) break;
    level++;
  }
  luaL_where(L, level + 1);
  va_list args;
  va_start(args, fmt);
  lua_pushvfstring(L, fmt, args);
  va_end(args);
  lua_concat(L, 2);
  return lua_error(L);
}
