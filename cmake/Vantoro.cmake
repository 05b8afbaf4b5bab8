# vantoro_library(NAME [DEPS ...]): one library per folder, sources under src/,
# public headers under include/.
function(vantoro_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vantoro_test(NAME SOURCES ... [DEPS ...] [LABELS ...]): one GoogleTest
# executable registered with CTest. Tests run from a scratch folder of their own.
function(vantoro_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(VANTORO_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "VANTORO_SOURCE_DIR=${PROJECT_SOURCE_DIR};VANTORO_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

include(GoogleTest)

# vantoro_test_groups(PREFIX DEPS ...): every tests/<group>_*_test.cpp file of
# the calling folder joins the test executable "<PREFIX>-<group>-tests", so a
# new concern's tests need no build change.
function(vantoro_test_groups prefix)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(groups "")
  foreach(f ${files})
    get_filename_component(base ${f} NAME)
    string(REGEX REPLACE "_.*$" "" group ${base})
    list(APPEND groups ${group})
    list(APPEND files_${group} ${f})
  endforeach()
  list(REMOVE_DUPLICATES groups)
  foreach(group ${groups})
    set(timeout_arg "")
    if(ARG_TIMEOUT)
      set(timeout_arg TIMEOUT ${ARG_TIMEOUT})
    endif()
    vantoro_test(${prefix}-${group}-tests SOURCES ${files_${group}} DEPS ${ARG_DEPS}
      LABELS ${group} ${timeout_arg})
  endforeach()
endfunction()
