/*
 * Carries the command line's `record` options over to a `Recorder` and runs it.
 */
#include "engine/Commands.h"
#include "engine/Record/Recorder.h"

#include <filesystem>

namespace tolvek::engine {

void runRecord(const RecordOptions& options) {
    Recorder::Options recording;
    // Made absolute now, so a later change of working directory cannot redirect the tracks.
    recording.directory = std::filesystem::absolute(options.directory);
    if (options.scratchDirectory) recording.scratchDirectory = std::filesystem::absolute(*options.scratchDirectory);
    recording.diagnostics = options.diagnostics;
    recording.preferredInputUIDs = options.preferredInputUIDs;
    recording.autoSwitchInput = options.autoSwitchInput;
    recording.autoSwitchDebounceS = options.autoSwitchDebounceS;
    recording.excludedBundleIDs = options.excludedBundleIDs;
    // Blocks until the recording has ended; the temporary pointer keeps the recorder alive
    // meanwhile.
    Recorder::create(std::move(recording))->run();
}

} // namespace tolvek::engine
