# The module built without LuaFileSystem's library (lfs-search/vorlix.so),
# which loads lfs with require "lfs" when required: the opener tests, the
# ways require finds lfs (lfs_require_test.lua) and the examples under every
# host, against Debian's lfs.so (lua-filesystem), and the exports check.
# Included by CMakeLists.txt here.
find_library(LFS_MODULE NAMES lfs.so PATH_SUFFIXES lua/5.1 NO_CACHE REQUIRED)
get_filename_component(lfs_module_dir ${LFS_MODULE} DIRECTORY)
set(lfs_search_env
  "LUA_CPATH=$<TARGET_FILE_DIR:vorlix_lfs_search>/?.so\;${lfs_module_dir}/?.so;LUA_PATH=${CMAKE_CURRENT_SOURCE_DIR}/?.lua\;\;;VORLIX_LFS_SEARCH=1")
set(lfs_search_scripts opener=${CMAKE_CURRENT_SOURCE_DIR}/opener_test.lua
  lfs_require=${CMAKE_CURRENT_SOURCE_DIR}/lfs_require_test.lua)
foreach(example demo save_game constants persist_handle)
  list(APPEND lfs_search_scripts example_${example}=${PROJECT_SOURCE_DIR}/examples/${example}.lua)
endforeach()
foreach(host IN LISTS VORLIX_HOSTS)
  string(REPLACE "=" ";" pair ${host})
  list(GET pair 0 host_name)
  list(GET pair 1 host_path)
  foreach(entry IN LISTS lfs_search_scripts)
    string(REPLACE "=" ";" pair ${entry})
    list(GET pair 0 name)
    list(GET pair 1 script)
    add_test(NAME ${host_name}:lfs-search:${name} COMMAND ${host_path} ${script}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${host_name}:lfs-search:${name} PROPERTIES ENVIRONMENT "${lfs_search_env}")
    if(VORLIX_HOST_ENV)
      set_property(TEST ${host_name}:lfs-search:${name} APPEND PROPERTY ENVIRONMENT "${VORLIX_HOST_ENV}")
    endif()
    if(VORLIX_HOST_ENV_${host_name})
      set_property(TEST ${host_name}:lfs-search:${name} APPEND PROPERTY ENVIRONMENT "${VORLIX_HOST_ENV_${host_name}}")
    endif()
  endforeach()
endforeach()
add_test(NAME exports:lfs-search
  COMMAND sh -c "sh \"$1\" \"$2\" && ! ldd \"$2\" | grep filesystem" sh
    ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.sh $<TARGET_FILE:vorlix_lfs_search>)
