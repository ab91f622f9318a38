#include "engine/EngineMain.h"
#include "platform/dispatch/SignalSource.h"

#include <string>
#include <vector>

namespace {

// Runs before the initialisers of the shared libraries, some of which start threads (the
// BLAS thread pool does). A thread that does not block SIGINT and SIGTERM would take them
// with their default action and end a recording without its orderly stop, so the
// long-running commands block them here, while this is still the only thread.
void blockTerminationSignalsEarly(int argc, char** argv, char**) {
    if (argc > 1 && tolvek::engine::stopsOnTerminationSignals(argv[1])) tolvek::dispatch::blockTerminationSignals();
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const earlySignalMask)(int, char**, char**) = blockTerminationSignalsEarly;

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return tolvek::engine::engineMain(arguments);
}
