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

# Sources compiled in batches: a batch parses the headers its sources share once, which halves
# a full build (more under the sanitizers, whose three trees compile everything again). A
# change to one source then compiles its whole batch: turn it off while working on one file.
# A batch is one translation unit, so names at file scope (anonymous namespaces too) must not
# clash between the sources of one target.
option(TOLVEK_UNITY_BUILD "Compile the sources of each library and test program in batches" ON)
set(TOLVEK_UNITY_BATCH 8 CACHE STRING "Sources per batch of TOLVEK_UNITY_BUILD")

# tolvek_unity_sources(<target>)
# Replaces the target's C++ sources of this tree by batch files that include them by their
# path from the source root, so a batch compiles the same in every checkout (and hits the
# compiler cache of another one). A source with options of its own (set before the call) is
# compiled alone, as they ask, and so is one marked SKIP_UNITY_BUILD_INCLUSION. Nothing when
# TOLVEK_UNITY_BUILD is off.
function(tolvek_unity_sources target)
  if(NOT TOLVEK_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(batchable "")
  set(kept "")
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    string(FIND "${path}" "${PROJECT_SOURCE_DIR}/" at)
    # Generated sources (the build folder may lie inside the source root) compile alone: a
    # batch would not wait for them to be written.
    string(FIND "${path}" "${PROJECT_BINARY_DIR}/" inBuild)
    get_source_file_property(generated ${source} GENERATED)
    set(alone "")
    if(generated OR inBuild EQUAL 0)
      set(alone GENERATED)
    endif()
    foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value ${source} ${property})
      if(value)
        set(alone ${property})
      endif()
    endforeach()
    if(path MATCHES "\\.cpp$" AND at EQUAL 0 AND NOT alone)
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${path})
      list(APPEND batchable ${relative})
    else()
      list(APPEND kept ${source})
    endif()
  endforeach()
  list(LENGTH batchable count)
  if(count LESS 2)
    return()
  endif()
  list(SORT batchable)
  set(batches "")
  set(content "")
  set(inBatch 0)
  set(index 0)
  foreach(relative IN LISTS batchable)
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR inBatch "${inBatch} + 1")
    if(inBatch EQUAL TOLVEK_UNITY_BATCH)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "${content}")
      list(APPEND batches ${batch})
      set(content "")
      set(inBatch 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(inBatch GREATER 0)
    set(batch ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp)
    file(CONFIGURE OUTPUT ${batch} CONTENT "${content}")
    list(APPEND batches ${batch})
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # A class of a source with a member of a file-local type is only reported because the
  # source is now an included file.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Every test keeps the model runtime's cache (compiled bundles, packed weights) in a folder of
# its own in the build tree, never in the user's ~/.cache/tolvek/ml: one per registration of a
# test program, shared by its tests as the user's cache is shared by processes. The test
# test_ml_cache_reset (fixture test_ml_cache) empties them all before a run; the runtime makes
# each folder as it needs it.
set(TOLVEK_TEST_ML_CACHE ${CMAKE_BINARY_DIR}/test-ml-cache)

# tolvek_test_environment(<test>): the model cache of a test registered with add_test itself.
function(tolvek_test_environment test)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "TOLVEK_ML_CACHE=${TOLVEK_TEST_ML_CACHE}/${test}")
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED test_ml_cache)
endfunction()

# tolvek_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [FIXTURES ...])
# One GoogleTest executable whose tests run under CTest (see tolvek_register_gtests), needing
# the CTest fixtures named by FIXTURES.
function(tolvek_add_gtest name)
  cmake_parse_arguments(T "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;FIXTURES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Every test program can ask where the build's sources and outputs are (BuildPaths.h).
  target_link_libraries(${name} PRIVATE ${T_LIBS} tolvek_build_paths GTest::gtest GTest::gmock GTest::gtest_main
    Threads::Threads)
  tolvek_unity_sources(${name})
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
  list(APPEND R_ENVIRONMENT "TOLVEK_ML_CACHE=${TOLVEK_TEST_ML_CACHE}/${R_PREFIX}${name}")
  list(APPEND R_FIXTURES test_ml_cache)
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
    set(list ${R_PREFIX}${name}_TESTS)
    gtest_discover_tests(${name}
      TEST_PREFIX "${R_PREFIX}"
      TEST_LIST ${list}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT ${R_TIMEOUT} LABELS "${R_LABELS}" RUN_SERIAL ${R_RUN_SERIAL})
    # Properties that are lists reach the discovered tests split into words, so they are set
    # by a file of ours that CTest reads after the discovered tests.
    set(properties ${CMAKE_CURRENT_BINARY_DIR}/${R_PREFIX}${name}_properties.cmake)
    file(WRITE ${properties}
      "foreach(test IN LISTS [==[${list}]==])\n"
      "  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT [==[${R_ENVIRONMENT}]==]\n"
      "    FIXTURES_REQUIRED [==[${R_FIXTURES}]==])\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties})
  endif()
endfunction()

# tolvek_cached_command(NAME name OUTPUT file... [KEEP file-or-folder...] INPUTS file...
#                       COMMAND command... [DEPENDS ...] [WORKING_DIRECTORY dir] [COMMENT text])
# A build step whose outputs follow from INPUTS alone (the generator program and the files it
# reads): its outputs are kept in a cache beside the compiler's, so another build tree or a
# fresh clone of the same sources copies them instead of running it (cmake/cached-outputs.sh).
# KEEP names what is kept when it is not OUTPUT itself (e.g. the folder OUTPUT lies in). NAME
# stands for the command's arguments: change it when they change.
function(tolvek_cached_command)
  cmake_parse_arguments(C "" "NAME;WORKING_DIRECTORY;COMMENT" "OUTPUT;KEEP;INPUTS;COMMAND;DEPENDS" ${ARGN})
  if(NOT C_KEEP)
    set(C_KEEP ${C_OUTPUT})
  endif()
  if(NOT C_WORKING_DIRECTORY)
    set(C_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_custom_command(OUTPUT ${C_OUTPUT}
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/cached-outputs.sh ${C_NAME} ${C_INPUTS} -- ${C_KEEP} -- ${C_COMMAND}
    DEPENDS ${C_INPUTS} ${C_DEPENDS} ${PROJECT_SOURCE_DIR}/cmake/cached-outputs.sh
    WORKING_DIRECTORY ${C_WORKING_DIRECTORY}
    COMMENT "${C_COMMENT}"
    VERBATIM)
endfunction()

# tolvek_generator(<name> SOURCES ... [LIBS ...] [OUTPUT_FOLDER bin|tools] [CXX_STANDARD n])
# A program that only writes files at build time. A tree configured with TOLVEK_HOST_TOOLS
# (the sanitizer trees of scripts/test.sh) runs the one that tree built instead of building
# its own: the files it writes are the same, and a sanitized generator only makes the build
# slower. Commands name it as $<TARGET_FILE:name>.
function(tolvek_generator name)
  cmake_parse_arguments(G "" "OUTPUT_FOLDER;CXX_STANDARD" "SOURCES;LIBS" ${ARGN})
  if(NOT G_OUTPUT_FOLDER)
    set(G_OUTPUT_FOLDER bin)
  endif()
  if(TOLVEK_HOST_TOOLS)
    set(program ${TOLVEK_HOST_TOOLS}/${G_OUTPUT_FOLDER}/${name})
    if(NOT EXISTS ${program})
      message(FATAL_ERROR "TOLVEK_HOST_TOOLS: ${program} does not exist; build that tree first")
    endif()
    add_executable(${name} IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${program})
    return()
  endif()
  add_executable(${name} ${G_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${G_OUTPUT_FOLDER})
  if(G_CXX_STANDARD)
    set_target_properties(${name} PROPERTIES CXX_STANDARD ${G_CXX_STANDARD})
  endif()
  target_link_libraries(${name} PRIVATE ${G_LIBS})
endfunction()
