// String trimming: string.trim, trim_l, trim_r and trim_w.
//
// Each result is a run of the argument's own bytes handed to lua_pushlstring,
// so nothing is allocated or copied here.
#include "strings/trim.h"

#include <cctype>
#include <cstddef>

namespace {

bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

int string_trim(lua_State *L) {
  size_t n;
  const char *s = luaL_checklstring(L, 1, &n);
  size_t start = 0;
  while (start < n && is_space(s[start])) start++;
  if (start == n) {
    lua_pushlstring(L, s, 0);
    return 1;
  }
  size_t end = n - 1;
  while (is_space(s[end])) end--;  // stops at start: s[start] is not a space
  lua_pushlstring(L, s + start, end - start + 1);
  return 1;
}

int string_trim_l(lua_State *L) {
  size_t n;
  const char *s = luaL_checklstring(L, 1, &n);
  size_t start = 0;
  while (start < n && is_space(s[start])) start++;
  lua_pushlstring(L, s + start, n - start);
  return 1;
}

int string_trim_r(lua_State *L) {
  size_t n;
  const char *s = luaL_checklstring(L, 1, &n);
  while (n > 0 && is_space(s[n - 1])) n--;
  lua_pushlstring(L, s, n);
  return 1;
}

// The first word: words are separated by 0x20 alone, and the string is read
// as NUL-terminated, so an embedded zero byte ends the word (Lua strings
// always carry a zero after their last byte).
int string_trim_w(lua_State *L) {
  const char *s = luaL_checklstring(L, 1, nullptr);
  while (*s == ' ') s++;
  const char *end = s;
  while (*end != ' ' && *end != '\0') end++;
  lua_pushlstring(L, s, static_cast<size_t>(end - s));
  return 1;
}
