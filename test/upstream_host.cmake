# LuaJIT's v2.1 branch as it stands (the fifth host, `upstream`), built by
# scripts/upstream-host.sh from a snapshot of its tree: by default the
# newest ../shared/hosts/luajit-2.1-*.tar.gz beside the project's source
# directory, or the archive that VORLIX_UPSTREAM_ARCHIVE names. Built into a
# cache outside the build tree when configuring, since test programs link
# the library, and copied to upstream/ here. Sets UPSTREAM_FOUND; when it is
# on, UPSTREAM_DIR (the tree: root/ holds the installed files),
# UPSTREAM_LUAJIT (the interpreter), UPSTREAM_LIBDIR and UPSTREAM_LIBRARY
# (its libluajit-5.1.so). Without a snapshot it sets UPSTREAM_MISSING, the
# place that was searched, and the host is left out. Included by test/.
set(VORLIX_UPSTREAM_ARCHIVE "" CACHE FILEPATH
  "The LuaJIT 2.1 snapshot for the upstream test host (default: the newest ../shared/hosts/luajit-2.1-*.tar.gz beside the source directory)")
set(UPSTREAM_FOUND OFF)
unset(UPSTREAM_MISSING)
if(VORLIX_UPSTREAM_ARCHIVE)
  set(upstream_archive ${VORLIX_UPSTREAM_ARCHIVE})
  if(NOT EXISTS ${upstream_archive})
    set(UPSTREAM_MISSING ${upstream_archive})
  endif()
else()
  get_filename_component(upstream_hosts ${PROJECT_SOURCE_DIR}/../shared/hosts ABSOLUTE)
  file(GLOB upstream_archives CONFIGURE_DEPENDS ${upstream_hosts}/luajit-2.1-*.tar.gz)
  if(upstream_archives)
    list(SORT upstream_archives COMPARE NATURAL)
    list(GET upstream_archives -1 upstream_archive)
  else()
    set(UPSTREAM_MISSING ${upstream_hosts}/luajit-2.1-*.tar.gz)
  endif()
endif()

if(DEFINED UPSTREAM_MISSING)
  message(STATUS "LuaJIT 2.1 snapshot not found at ${UPSTREAM_MISSING}: the upstream host is left out")
else()
  message(STATUS "LuaJIT 2.1 snapshot: ${upstream_archive}")
  set(UPSTREAM_DIR ${PROJECT_BINARY_DIR}/upstream)
  execute_process(
    COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/upstream-host.sh ${upstream_archive} ${UPSTREAM_DIR}
    RESULT_VARIABLE upstream_status)
  if(NOT upstream_status EQUAL 0)
    message(FATAL_ERROR "scripts/upstream-host.sh could not build LuaJIT 2.1 from ${upstream_archive} (see above)")
  endif()
  file(STRINGS ${UPSTREAM_DIR}/libdir UPSTREAM_LIBDIR LIMIT_COUNT 1)
  set(UPSTREAM_LUAJIT ${UPSTREAM_DIR}/root/usr/bin/luajit)
  set(UPSTREAM_LIBRARY ${UPSTREAM_LIBDIR}/libluajit-5.1.so)
  set(UPSTREAM_FOUND ON)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/scripts/upstream-host.sh ${upstream_archive})
endif()
