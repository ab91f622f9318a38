// `process` and `embed`.
#include "engine/Commands.h"
#include "engine/FiniteCommand.h"
#include "engine/Process/EmbeddingCommand.h"
#include "engine/Process/Processor.h"

namespace tolvek::engine {

void runProcess(const ProcessOptions& options) {
    // The closure takes its own copy of the options, so it does not depend on the caller's
    // reference staying alive.
    FiniteCommand::run([options] {
        Processor::run(std::filesystem::path(options.directory), options.expectedSpeakers, options.clusteringThreshold);
    });
}

void runEmbed(const std::string& systemTrack, const EmbeddingRequest& request) {
    FiniteCommand::run([systemTrack, request] {
        // The extractor comes from a callback, so the track is resampled and the models load only
        // when that callback is called.
        EmbeddingCommand::run(systemTrack, request,
                              [](const std::filesystem::path& track) { return SpanEmbeddingExtractor::production(track); });
    });
}

} // namespace tolvek::engine
