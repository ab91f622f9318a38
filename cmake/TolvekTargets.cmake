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
# One GoogleTest executable; each of its tests becomes one CTest test (needing the CTest
# fixtures named by FIXTURES).
function(tolvek_add_gtest name)
  cmake_parse_arguments(T "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;FIXTURES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    TOLVEK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TOLVEK_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TOLVEK_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Listing the tests of a sanitizer build on a loaded machine can take far longer than
  # CMake's 5 s default, which fails the whole run before any test starts.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" RUN_SERIAL ${T_RUN_SERIAL} FIXTURES_REQUIRED "${T_FIXTURES}")
  # `threads_tests` builds every program whose tests are labelled threads (all the
  # thread-sanitizer pass needs).
  if("threads" IN_LIST T_LABELS)
    if(NOT TARGET threads_tests)
      add_custom_target(threads_tests)
    endif()
    add_dependencies(threads_tests ${name})
  endif()
endfunction()
