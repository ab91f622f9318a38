# Helpers shared by every folder's CMakeLists.txt.
include(GoogleTest)

# Adds ROOT/CMakeLists.txt when present, else every direct sub-folder of ROOT that has one.
# A folder's own CMakeLists.txt may call this again for its children.
function(tolvek_add_subdirectories root)
  get_filename_component(abs ${root} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(EXISTS ${abs}/CMakeLists.txt AND NOT abs STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    add_subdirectory(${abs})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${abs} ${abs}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${abs}/${child} AND EXISTS ${abs}/${child}/CMakeLists.txt)
      add_subdirectory(${abs}/${child})
    endif()
  endforeach()
endfunction()

# tolvek_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [FIXTURES ...])
# One GoogleTest executable whose tests run under CTest (see tolvek_register_gtests), needing
# the CTest fixtures named by FIXTURES.
function(tolvek_add_gtest name)
  cmake_parse_arguments(T "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;FIXTURES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  tolvek_register_gtests(${name} TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" RUN_SERIAL ${T_RUN_SERIAL}
    FIXTURES "${T_FIXTURES}")
  # `threads_tests` builds every program whose tests are labelled threads (all the
  # thread-sanitizer pass needs).
  if("threads" IN_LIST T_LABELS)
    if(NOT TARGET threads_tests)
      add_custom_target(threads_tests)
    endif()
    add_dependencies(threads_tests ${name})
  endif()
endfunction()

# tolvek_register_gtests(<program> [PREFIX p] [ENVIRONMENT ...] [TIMEOUT s] [LABELS ...]
#                        [RUN_SERIAL on|off] [FIXTURES ...])
# Registers the tests of a GoogleTest program with CTest, once per test or as
# TOLVEK_TEST_SHARDS shards; PREFIX and ENVIRONMENT register a further run of the same
# program under other conditions.
function(tolvek_register_gtests name)
  cmake_parse_arguments(R "" "PREFIX;TIMEOUT;RUN_SERIAL" "ENVIRONMENT;LABELS;FIXTURES" ${ARGN})
  if(NOT R_TIMEOUT)
    set(R_TIMEOUT 300)
  endif()
  if(NOT R_RUN_SERIAL)
    set(R_RUN_SERIAL OFF)
  endif()
  if(TOLVEK_TEST_SHARDS GREATER 0)
    # A shard runs a share of the program's tests one after another, so it gets the time
    # of several.
    math(EXPR shard_timeout "${R_TIMEOUT} * 4")
    math(EXPR last_shard "${TOLVEK_TEST_SHARDS} - 1")
    foreach(shard RANGE ${last_shard})
      set(test ${R_PREFIX}${name}.shard${shard})
      add_test(NAME ${test} COMMAND ${name})
      set(environment ${R_ENVIRONMENT} GTEST_TOTAL_SHARDS=${TOLVEK_TEST_SHARDS} GTEST_SHARD_INDEX=${shard})
      set_tests_properties(${test} PROPERTIES TIMEOUT ${shard_timeout} ENVIRONMENT "${environment}" LABELS "${R_LABELS}"
        RUN_SERIAL ${R_RUN_SERIAL} FIXTURES_REQUIRED "${R_FIXTURES}")
    endforeach()
  else()
    # Listing the tests of a sanitizer build on a loaded machine can take far longer than
    # CMake's 5 s default, which fails the whole run before any test starts.
    gtest_discover_tests(${name}
      TEST_PREFIX "${R_PREFIX}"
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT ${R_TIMEOUT} LABELS "${R_LABELS}" RUN_SERIAL ${R_RUN_SERIAL} FIXTURES_REQUIRED "${R_FIXTURES}"
                 ENVIRONMENT "${R_ENVIRONMENT}")
  endif()
endfunction()
