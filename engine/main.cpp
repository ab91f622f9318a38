#include "engine/EngineMain.h"
#include "engine/StandardStreams.h"
#include "platform/dispatch/SignalSource.h"

#include <string>
#include <vector>

namespace {

// Runs before the initialisers of the shared libraries, some of which open files and start
// threads (the BLAS thread pool does). The standard descriptors are made sure of before any
// of those files can take their numbers. A thread that does not block SIGINT and SIGTERM
// would take them with their default action and end a recording without its orderly stop,
// so the long-running commands block them here, while this is still the only thread.
void prepareEarly(int argc, char** argv, char**) {
    tolvek::engine::keepStandardStreamsOpen();
    if (argc > 1 && tolvek::engine::stopsOnTerminationSignals(argv[1])) tolvek::dispatch::blockTerminationSignals();
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const earlyPreparation)(int, char**, char**) = prepareEarly;

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return tolvek::engine::engineMain(arguments);
}
