# vantoro_product_code(TARGET): a warning in the program's own code fails the
# build, so none slips in unnoticed. GCC builds the program; clang (the fuzz
# build) warns of libstdc++'s own internals, which no change here could mend.
# VANTORO_WERROR=OFF builds on with a GCC that warns of more than this one.
function(vantoro_product_code target)
  if(VANTORO_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# vantoro_library(NAME [DEPS ...] [EXCLUDE_DIRS ...] [ONLY_DIRS ...]): one
# library per folder, sources under src/ (but not under src/<excluded>/, which
# hold programs or a library of their own; with ONLY_DIRS, only those under
# src/<dir>/), public headers under include/.
function(vantoro_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;EXCLUDE_DIRS;ONLY_DIRS" ${ARGN})
  if(ARG_ONLY_DIRS)
    set(sources "")
    foreach(dir ${ARG_ONLY_DIRS})
      file(GLOB_RECURSE dir_sources CONFIGURE_DEPENDS
        ${CMAKE_CURRENT_SOURCE_DIR}/src/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/${dir}/*.c)
      list(APPEND sources ${dir_sources})
    endforeach()
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  endif()
  foreach(dir ${ARG_EXCLUDE_DIRS})
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/src/${dir}/")
  endforeach()
  add_library(${name} STATIC ${sources})
  vantoro_product_code(${name})
  if(VANTORO_UNITY_LIBS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vantoro_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [RELEASE_ONLY]
# [DEADLINE seconds]): one GoogleTest executable registered with CTest. Tests
# run from a scratch folder of their own; each test ends the program when it
# runs past its deadline (test-support/test_deadline.cpp), 120 s unless
# DEADLINE says more. RELEASE_ONLY marks browser, window and long end-to-end
# tests that the sanitizer run of scripts/test.sh leaves out. A discovered test can
# carry no property value with a ";" (the discovery splits it), so the labels
# become one, joined by "-": "lanes", "browser-release-only"; `ctest -L` and
# `-LE` take regular expressions, so `-L lanes` and `-LE release-only` work.
function(vantoro_test name)
  cmake_parse_arguments(ARG "RELEASE_ONLY" "TIMEOUT;DEADLINE" "SOURCES;DEPS;LABELS" ${ARGN})
  if(VANTORO_FUZZ)
    return()
  endif()
  # The deadline sits well inside CTest's time-out; the sanitizers slow
  # everything down severalfold.
  if(NOT ARG_DEADLINE)
    set(ARG_DEADLINE 120)
  endif()
  if(VANTORO_SANITIZE)
    math(EXPR ARG_DEADLINE "${ARG_DEADLINE} * 2")
  endif()
  # Every test program carries the per-test deadline: the shared watcher
  # (vantoro-test-deadline) and a one-line file of its own naming the seconds.
  set(deadline_source ${CMAKE_CURRENT_BINARY_DIR}/${name}_deadline.cpp)
  file(CONFIGURE OUTPUT ${deadline_source}
    CONTENT "extern const int vantoro_test_deadline_s = ${ARG_DEADLINE};\n")
  add_executable(${name} ${ARG_SOURCES} ${deadline_source})
  # Test files compile in batches of eight to a file: each repeats the test
  # framework's headers and templates, which made up more than half of a
  # build's compile time.
  if(VANTORO_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vantoro-test-deadline GTest::gtest GTest::gmock
    GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    math(EXPR ARG_TIMEOUT "${ARG_DEADLINE} + 60")
    if(ARG_TIMEOUT LESS 300)
      set(ARG_TIMEOUT 300)
    endif()
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "VANTORO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_RELEASE_ONLY)
    list(APPEND ARG_LABELS release-only)
    # The sanitizer build neither runs nor builds it: on a machine with two
    # cores its compile time counts as much as its run.
    if(VANTORO_SANITIZE)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
      return()
    endif()
  endif()
  list(JOIN ARG_LABELS "-" label)
  if(label)
    list(APPEND props LABELS ${label})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

include(GoogleTest)

# vantoro_test_groups(PREFIX DEPS ... [RELEASE_ONLY group ...]
# [DEADLINES group=seconds ...]): every tests/<group>_*_test.cpp file of the
# calling folder joins the test executable "<PREFIX>-<group>-tests", labelled
# with the group's name, so a new concern's tests need no build change.
# RELEASE_ONLY names groups run in the release build alone, DEADLINES groups
# whose tests may run longer than the usual deadline (see vantoro_test).
function(vantoro_test_groups prefix)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;RELEASE_ONLY;DEADLINES" ${ARGN})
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
    set(release_only_arg "")
    if(group IN_LIST ARG_RELEASE_ONLY)
      set(release_only_arg RELEASE_ONLY)
    endif()
    set(deadline_arg "")
    foreach(pair ${ARG_DEADLINES})
      if(pair MATCHES "^${group}=([0-9]+)$")
        set(deadline_arg DEADLINE ${CMAKE_MATCH_1})
      endif()
    endforeach()
    vantoro_test(${prefix}-${group}-tests SOURCES ${files_${group}} DEPS ${ARG_DEPS}
      LABELS ${group} ${timeout_arg} ${release_only_arg} ${deadline_arg})
  endforeach()
endfunction()
