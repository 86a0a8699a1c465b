-- string.trim, trim_l, trim_r and trim_w, as functions and in method form.
local t = require "harness"
require "vorlix"

-- input, trim, trim_l, trim_r, trim_w
local rows = {
  {"", "", "", "", ""},
  {" \t\r\n ", "", "", "", "\t\r\n"},
  {"   ", "", "", "", ""},
  {"  a b  ", "a b", "a b  ", "  a b", "a"},
  {"\t\tx", "x", "x", "\t\tx", "\t\tx"},
  {"x \r\n", "x", "x \r\n", "x", "x"},
  {"abc", "abc", "abc", "abc", "abc"},
  {" a\0b ", "a\0b", "a\0b ", " a\0b", "a"},
  {"\0 x", "\0 x", "\0 x", "\0 x", ""},
  {"\160x\160", "\160x\160", "\160x\160", "\160x\160", "\160x\160"},
  {"\v\f x \v\f", "x", "x \v\f", "\v\f x", "\v\f"},
  {"one  two", "one  two", "one  two", "one  two", "one"},
}

local names = {"trim", "trim_l", "trim_r", "trim_w"}

t.case("trim table", function()
  for _, row in ipairs(rows) do
    for i, name in ipairs(names) do
      t.eq(string[name](row[1]), row[i + 1], name .. "(" .. t.show(row[1]) .. ")")
      t.eq(row[1][name](row[1]), row[i + 1], ":" .. name .. "(" .. t.show(row[1]) .. ")")
    end
  end
end)

t.case("numbers are taken in their string form", function()
  t.eq(string.trim(42), "42")
  t.eq(string.trim_w(-1.5), "-1.5")
  t.eq(string.trim_l(7), "7")
  t.eq(string.trim_r(0.25), "0.25")
end)

t.case("further arguments change nothing", function()
  t.eq(string.trim(" a ", "x"), "a")
  t.eq(string.trim_w(" a b", {}), "a")
end)

t.case("method form", function()
  t.eq(("  hi  "):trim(), "hi")
  t.eq((" one two"):trim_w(), "one")
end)

t.case("bad argument 1", function()
  for _, name in ipairs(names) do
    for _, arg in ipairs({"nil", "{}", "true", ""}) do
      local call = assert(loadstring(("local r = string.%s(%s) return r"):format(name, arg), "=call"))
      local err = t.raises("call:1: bad argument #1 to '" .. name .. "' (string expected, got ", call)
      t.truthy(err:find(arg == "" and "got no value" or "got " .. type(loadstring("return " .. arg)()), 1, true), err)
    end
  end
end)

t.case("long strings are scanned to their ends", function()
  local body = string.rep("x", 100000)
  local s = string.rep(" ", 5000) .. body .. string.rep("\n", 5000)
  t.eq(s:trim(), body)
  t.eq(#s:trim_l(), 105000)
  t.eq(#s:trim_r(), 105000)
  t.eq(s:trim_w(), body .. string.rep("\n", 5000))
end)

t.done()
