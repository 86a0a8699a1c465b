# The examples' stores (examples/sqlite_store.lua, examples/redis_store.lua)
# under every host: HOST:example_sqlite_store and HOST:example_redis_store run
# the examples (10,000 saved game states each), HOST:sqlite_store and
# HOST:redis_store the tests of stores_test.lua. test/store_run.sh starts a
# redis-server of the test's own and stops it, and skips a test (status 77)
# where the host cannot load LuaSQL's SQLite driver or redis-lua, or there
# is no redis-server. Included by CMakeLists.txt here.
set(store_env
  "LUA_CPATH=$<TARGET_FILE_DIR:vorlix>/?.so\;\;;LUA_PATH=${CMAKE_CURRENT_SOURCE_DIR}/?.lua\;${PROJECT_SOURCE_DIR}/examples/?.lua\;\;")
foreach(host IN LISTS VORLIX_HOSTS)
  string(REPLACE "=" ";" pair ${host})
  list(GET pair 0 host_name)
  list(GET pair 1 host_path)
  foreach(store sqlite redis)
    add_test(NAME ${host_name}:example_${store}_store
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/store_run.sh ${store} ${host_path}
        ${PROJECT_SOURCE_DIR}/examples/${store}_store.lua
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    add_test(NAME ${host_name}:${store}_store
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/store_run.sh ${store} ${host_path}
        ${CMAKE_CURRENT_SOURCE_DIR}/stores_test.lua ${store}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    foreach(test ${host_name}:example_${store}_store ${host_name}:${store}_store)
      set_tests_properties(${test} PROPERTIES ENVIRONMENT "${store_env}" SKIP_RETURN_CODE 77
        TIMEOUT 120 LABELS store)
      if(VORLIX_HOST_ENV)
        set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "${VORLIX_HOST_ENV}")
      endif()
      if(VORLIX_HOST_ENV_${host_name})
        set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "${VORLIX_HOST_ENV_${host_name}}")
      endif()
    endforeach()
  endforeach()
endforeach()
