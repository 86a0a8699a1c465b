# ---- The Windows hosts, under Wine (label windows) ----
# vorlix.dll, vorlix-inspect.exe and the C++ sweeps built with MinGW-w64
# (cmake/mingw-w64-x86_64.cmake) in windows/, a build of this project of
# its own made at build time; the hosts (PUC Lua 5.1 and LuaJIT 2.1 for
# Windows, with LuaFileSystem and lua-cjson) from scripts/windows-hosts.sh,
# built once into the cache and copied to windows-hosts/. Every Lua test
# file and example, the fault and allocator sweeps, the small C stacks, the
# embedding hosts and the streams between
# each Windows host and each Linux host run under Wine, as windows:HOST:NAME
# and windows:exchange:WINDOWS_HOST:LINUX_HOST. Without MinGW-w64, Wine or
# the LuaJIT snapshot, one skipped test, windows:toolchain, says what is
# missing. Included by test/ after the Lua test files are listed.
# The sanitized build leaves them out: they run the same Windows build, which
# the sanitizers do not reach.
if(VORLIX_SANITIZE)
  return()
endif()
find_program(MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
find_program(MINGW_OBJDUMP NAMES x86_64-w64-mingw32-objdump)
# Debian's wine64 puts its loader in Wine's lib directory.
find_program(WINE_LOADER NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
find_program(WINE_LOADER NAMES wine64)
set(windows_missing "")
if(NOT MINGW_CXX OR NOT MINGW_OBJDUMP)
  list(APPEND windows_missing "MinGW-w64 (Debian: g++-mingw-w64-x86-64)")
endif()
if(NOT WINE_LOADER)
  list(APPEND windows_missing "Wine's wine64 loader (Debian: wine64)")
endif()
if(NOT UPSTREAM_FOUND)
  list(APPEND windows_missing "the LuaJIT 2.1 snapshot (${UPSTREAM_MISSING})")
endif()
if(windows_missing)
  string(REPLACE ";" ", " windows_missing "${windows_missing}")
  message(STATUS "Windows tests left out: no ${windows_missing}")
  add_test(NAME windows:toolchain
    COMMAND sh -c "echo \"the Windows tests are left out: no $1\"; exit 77" sh "${windows_missing}")
  set_tests_properties(windows:toolchain PROPERTIES SKIP_RETURN_CODE 77 LABELS windows)
  return()
endif()

set(WINDOWS_HOSTS_DIR ${PROJECT_BINARY_DIR}/windows-hosts)
execute_process(
  COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/windows-hosts.sh ${upstream_archive} ${WINDOWS_HOSTS_DIR}
  RESULT_VARIABLE windows_hosts_status)
if(NOT windows_hosts_status EQUAL 0)
  message(FATAL_ERROR "scripts/windows-hosts.sh could not build the Windows hosts (see above)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/windows-hosts.sh
  ${PROJECT_SOURCE_DIR}/scripts/apt-uris.sh)

# Wine maps the drive Z: to /: the Windows programs' names for our files.
set(WINDOWS_BUILD ${PROJECT_BINARY_DIR}/windows)
set(win_build Z:${WINDOWS_BUILD})
set(win_tests Z:${CMAKE_CURRENT_SOURCE_DIR})
include(ExternalProject)
ExternalProject_Add(vorlix_windows
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${WINDOWS_BUILD}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DVORLIX_WERROR=ON
    -DLUA_INCLUDE_DIR=${WINDOWS_HOSTS_DIR}/lua5.1/include
    -DLUA_LIBRARY=${WINDOWS_HOSTS_DIR}/lua5.1/lua51.dll
    -DVORLIX_WINDOWS_TESTS=ON
    -DVORLIX_WINDOWS_HOSTS=${WINDOWS_HOSTS_DIR}
    -DVORLIX_WINDOWS_TEST_DIR=${win_tests}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)

set(WINE_PREFIX ${CMAKE_CURRENT_BINARY_DIR}/wine-prefix)
set(wine_run sh ${CMAKE_CURRENT_SOURCE_DIR}/wine_run.sh ${WINE_LOADER} ${WINE_PREFIX})
add_test(NAME windows:prefix COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/wine_prefix.sh ${WINE_LOADER} ${WINE_PREFIX})
set_tests_properties(windows:prefix PROPERTIES FIXTURES_SETUP windows_prefix LABELS windows TIMEOUT 120)
add_test(NAME windows:exports
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows_exports.sh ${MINGW_OBJDUMP}
    ${WINDOWS_BUILD}/vorlix.dll ${WINDOWS_BUILD}/vorlix-inspect.exe)
set_tests_properties(windows:exports PROPERTIES LABELS windows)

set(windows_hosts lua5.1=${WINDOWS_HOSTS_DIR}/lua5.1/lua5.1.exe luajit=${WINDOWS_HOSTS_DIR}/luajit/luajit.exe)
foreach(host IN LISTS windows_hosts)
  string(REPLACE "=" ";" pair ${host})
  list(GET pair 0 host_name)
  list(GET pair 1 host_path)
  # The Lua test files as under Linux, from test/, with what they read of
  # their environment in Windows' names. Resident memory is not measured
  # (there is no /proc on Windows); the module finds lfs with require.
  set(env "LUA_CPATH=${win_build}/?.dll\;\;;LUA_PATH=${win_tests}/?.lua\;\;"
    "VORLIX_LUA51=Z:${WINDOWS_HOSTS_DIR}/lua5.1/lua5.1.exe;VORLIX_LUAJIT=Z:${WINDOWS_HOSTS_DIR}/luajit/luajit.exe"
    "VORLIX_LFS_SEARCH=1;VORLIX_NO_RSS=1;VORLIX_INSPECT=${win_build}/vorlix-inspect.exe")
  if(host_name STREQUAL "luajit")
    # The snapshot's LuaJIT, its compiler on throughout (as upstream:*).
    list(APPEND env "VORLIX_LUAJIT_BUILD=upstream")
  endif()
  # The module is the one that finds lfs with require (lfs-search on Linux):
  # lfs_require_test.lua too.
  set_property(GLOBAL PROPERTY vorlix_script_lfs_require ${CMAKE_CURRENT_SOURCE_DIR}/lfs_require_test.lua)
  # The signed stream's example needs luaossl, which no Windows host here has.
  set(windows_lua_tests ${VORLIX_LUA_TESTS})
  list(REMOVE_ITEM windows_lua_tests example_signed_stream)
  foreach(name IN LISTS windows_lua_tests ITEMS lfs_require)
    get_property(script GLOBAL PROPERTY vorlix_script_${name})
    add_test(NAME windows:${host_name}:${name}
      COMMAND ${wine_run} ${CMAKE_CURRENT_SOURCE_DIR} Z:${host_path} Z:${script})
    set_tests_properties(windows:${host_name}:${name} PROPERTIES ENVIRONMENT "${env}"
      LABELS windows FIXTURES_REQUIRED windows_prefix TIMEOUT 600)
  endforeach()
  # The C++ programs, each whole, beside the host's lua51.dll; resident
  # memory is not measured here either.
  foreach(program fault allocator cstack host)
    add_test(NAME windows:${host_name}:${program}
      COMMAND ${wine_run} ${CMAKE_CURRENT_SOURCE_DIR} ${win_build}/${host_name}/${program}_tests.exe)
    set_tests_properties(windows:${host_name}:${program} PROPERTIES ENVIRONMENT "VORLIX_NO_RSS=1"
      LABELS windows FIXTURES_REQUIRED windows_prefix TIMEOUT 900)
  endforeach()
  # Streams both ways with every Linux host.
  foreach(linux IN LISTS VORLIX_HOSTS)
    string(REPLACE "=" ";" linux_pair ${linux})
    list(GET linux_pair 0 linux_name)
    list(GET linux_pair 1 linux_path)
    set(test_name windows:exchange:${host_name}:${linux_name})
    add_test(NAME ${test_name}
      COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows_exchange.sh
        ${CMAKE_CURRENT_BINARY_DIR}/exchange/${host_name}-${linux_name} ${linux_path}
        $<TARGET_FILE_DIR:vorlix> ${wine_run} ${CMAKE_CURRENT_SOURCE_DIR}
        -- Z:${host_path} ${win_tests}/exchange.lua)
    set_tests_properties(${test_name} PROPERTIES ENVIRONMENT "LUA_CPATH=${win_build}/?.dll\;\;"
      LABELS windows FIXTURES_REQUIRED windows_prefix TIMEOUT 120)
    if(VORLIX_HOST_ENV_${linux_name})
      set_property(TEST ${test_name} APPEND PROPERTY ENVIRONMENT "${VORLIX_HOST_ENV_${linux_name}}")
    endif()
  endforeach()
endforeach()
# ---- end of the Windows hosts ----
