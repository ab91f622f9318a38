# cmake -DSOURCE_DIR=<tree> -DOUTPUT_DIR=<folder> -P build-commit.cmake
# Writes the commit the tree is checked out at (git's short hash, eight digits or more) into
# <folder>/BuildCommit.cpp and <folder>/build-commit.txt, each only when it changed: a build
# after a new commit compiles that one small file again and nothing else. A tree that is no
# git checkout of its own (an unpacked archive, no git installed) has no commit: it writes
# "unknown", and the programs then report TOLVEK_BUILD_COMMIT from their environment.
set(commit "unknown")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --show-toplevel --short=8 HEAD
    OUTPUT_VARIABLE answer RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT failed)
    string(REPLACE "\n" ";" answer "${answer}")
    list(LENGTH answer count)
    if(count EQUAL 2)
      list(GET answer 0 top)
      list(GET answer 1 hash)
      # Only the tree's own history counts, not that of a checkout it happens to lie in.
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${SOURCE_DIR}" source)
      if(top STREQUAL source AND hash MATCHES "^[0-9a-f]+$")
        set(commit ${hash})
      endif()
    endif()
  endif()
endif()

function(write_if_changed file content)
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${file} "${content}")
endfunction()

write_if_changed(${OUTPUT_DIR}/build-commit.txt "${commit}")
write_if_changed(${OUTPUT_DIR}/BuildCommit.cpp
"// Written at build time by cmake/build-commit.cmake.
namespace tolvek::protocol::BuildMetadata {
extern const char* const compiledCommit;
const char* const compiledCommit = \"${commit}\";
} // namespace tolvek::protocol::BuildMetadata
")
