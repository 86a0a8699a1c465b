// The module's own errors, positioned at the calling Lua code.
#include "marshal/errors.h"

#include <cstdarg>

#include "marshal/codec.h"
#include "marshal/nesting.h"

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
