-- The closures of precompiled code in the round-trip fuzzer: this chunk is
-- loaded from bytecode, stripped (luac5.1 -s at build time, or
-- string.dump(f, true) under LuaJIT) and unstripped (string.dump).
return function(id, a, b)
  return function() return id, a, b end
end
