# OpenResty's LuaJIT 2.1 (Debian's luajit2 packages) and nginx with its Lua
# module, laid out in the build tree by scripts/openresty-host.sh from a
# cache outside it (the packages conflict with Debian's luajit, so they are
# unpacked, not installed). Done when configuring, since test programs link
# the library. Sets OPENRESTY_DIR (the tree: root/ holds the packages'
# files), OPENRESTY_LUAJIT (the interpreter's wrapper), OPENRESTY_LIBDIR and
# OPENRESTY_LIBRARY (its libluajit-5.1.so). Included by test/ and fuzz/.
set(OPENRESTY_DIR ${PROJECT_BINARY_DIR}/openresty)
execute_process(
  COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/openresty-host.sh ${OPENRESTY_DIR}
  RESULT_VARIABLE openresty_status)
if(NOT openresty_status EQUAL 0)
  message(FATAL_ERROR "scripts/openresty-host.sh could not lay out OpenResty's LuaJIT (see above)")
endif()
file(STRINGS ${OPENRESTY_DIR}/libdir OPENRESTY_LIBDIR LIMIT_COUNT 1)
set(OPENRESTY_LUAJIT ${OPENRESTY_DIR}/luajit)
set(OPENRESTY_LIBRARY ${OPENRESTY_LIBDIR}/libluajit-5.1.so)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/scripts/openresty-host.sh)
