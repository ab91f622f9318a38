/*
 * Ends the process through _exit, flushing stdio first because _exit skips that.
 */
#include "engine/ProcessExit.h"

#include <unistd.h>

#include <cstdio>

namespace tolvek::engine {

void exitProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

} // namespace tolvek::engine
