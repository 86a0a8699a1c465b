// Fuzz target: marshal.decode on arbitrary bytes. The first byte chooses the
// constants (odd: a small constants table, even: none); the rest is the
// stream. Every input must end in a value or a Lua error. A value that
// decodes must encode again (or fail with an encoder error), and that stream
// must decode: the decoder may not reject what the encoder writes.
//
// Built twice: fuzz_decode links PUC Lua 5.1, fuzz_decode_luajit LuaJIT.
//
// Precompiled function bodies from the input are refused under both
// runtimes. Neither PUC Lua 5.1 nor LuaJIT verifies bytecode, so a hostile
// body can crash the runtime's own loader and interpreter, which no check in
// the module can prevent; streams are for trusted sources.
// The program is linked with --wrap=lua_load: a chunk that the decoder hands
// to lua_load and that starts with the precompiled-chunk signature (0x1B, the
// first byte of both runtimes' signatures) is
// rejected like a syntax error, and the input goes on as an ordinary
// "rejected body" case. Bodies that marshal.encode itself wrote, in the
// second step, are loaded as usual.
#include <lua.hpp>

#include <cstddef>
#include <cstdint>

#include "fuzz_host.h"

namespace {

bool binary_allowed = false;

// Hands the loader the piece it has already read first, then the rest.
struct peeked_reader {
  lua_Reader reader;
  void *data;
  const char *first;
  size_t first_size;
  bool first_taken;
};

const char *replay(lua_State *L, void *ud, size_t *size) {
  peeked_reader *p = static_cast<peeked_reader *>(ud);
  if (!p->first_taken) {
    p->first_taken = true;
    *size = p->first_size;
    return p->first;
  }
  return p->reader(L, p->data, size);
}

int allow_binary(lua_State *L) {
  binary_allowed = lua_toboolean(L, 1);
  return 0;
}

const char *setup = R"lua(
local decode, encode, allow_binary = marshal.decode, marshal.encode, allow_binary
local constants = {{}, function() return 1 end, newproxy(true), "s", {1, 2}}
-- Decoded functions run with these globals: nothing that reaches files,
-- processes, the loaders, the debug library, marshal itself, or LuaJIT's
-- compiler (a compiled loop would not see the instruction budget).
for _, name in ipairs({"os", "io", "lfs", "debug", "package", "require", "module", "load",
                       "loadstring", "loadfile", "dofile", "print", "marshal", "allow_binary",
                       "collectgarbage", "getfenv", "setfenv", "jit"}) do
  _G[name] = nil
end
local module_errors = {["bad code"] = true, ["bad encoded data"] = true, ["bad magic"] = true,
                       ["bad header"] = true}

function check(stream, with_constants)
  local c = with_constants and constants or nil
  local ok, v = pcall(decode, stream, c)
  if not ok then return end
  local encoded, again = pcall(encode, v, c)
  if not encoded then return end
  allow_binary(true)
  local decoded, err = pcall(decode, again, c)
  allow_binary(false)
  if not decoded and module_errors[err] then
    return "a stream from marshal.encode does not decode: " .. err
  end
end
)lua";

}  // namespace

extern "C" int __real_lua_load(lua_State *L, lua_Reader reader, void *data, const char *chunkname);

extern "C" int __wrap_lua_load(lua_State *L, lua_Reader reader, void *data, const char *chunkname) {
  size_t size = 0;
  const char *first = reader(L, data, &size);
  while (first && size == 0) first = reader(L, data, &size);
  if (first && first[0] == LUA_SIGNATURE[0] && !binary_allowed) {
    lua_pushstring(L, "precompiled chunks are refused here");
    return LUA_ERRSYNTAX;
  }
  peeked_reader p = {reader, data, first, first ? size : 0, first == nullptr};
  return __real_lua_load(L, replay, &p, chunkname);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  fuzz_host::Budget budget;
  lua_State *L = fuzz_host::open(&budget);
  lua_register(L, "allow_binary", allow_binary);
  fuzz_host::start(L, setup);
  binary_allowed = false;
  fuzz_host::check(L, budget, "check", reinterpret_cast<const char *>(data) + 1, size - 1, data[0] & 1);
  lua_close(L);
  return 0;
}
