/*
 * Computes a voice embedding for each requested span of the system track and emits it as soon as
 * it is ready. The whole request and the track are checked before the cache lock is taken, so a
 * bad request neither waits nor builds an extractor. A span that gives no vector is counted and
 * does not end the run.
 */
#include "engine/Process/EmbeddingCommand.h"

#include "engine/Process/CacheLock.h"
#include "engine/Process/ModelStore.h"
#include "engine/Process/ProcessError.h"
#include "engine/Process/Processor.h"

#include <cmath>
#include <set>

namespace tolvek::engine::EmbeddingCommand {

void validate(const EmbeddingRequest& request) {
    std::set<std::int64_t> seen;
    for (const auto& span : request.segments) {
        if (!seen.insert(span.segmentId).second) {
            throw ProcessError::invalid("Duplicate embedding segment id: " + std::to_string(span.segmentId));
        }
        // The finite test is needed because every comparison with NaN is false, so a NaN bound
        // would pass the range tests.
        if (!std::isfinite(span.start) || !std::isfinite(span.end) || span.start < 0 || span.start >= span.end) {
            throw ProcessError::invalid("Invalid embedding window for segment " + std::to_string(span.segmentId));
        }
    }
}

protocol::EmbeddingsDoneEvent run(const std::filesystem::path& systemTrack, const EmbeddingRequest& request,
                                  const MakeExtractor& makeExtractor, protocol::EventEmitter& emitter) {
    validate(request);
    Processor::validateTrack(systemTrack);
    const ModelStore store(std::make_shared<ProcessProgress>(emitter), ModelStore::defaultDirectory());
    // Declared before the extractor, so it is destroyed after it and is held through every embed
    // call.
    const auto lock = CacheLock::acquire(store.directory, true, store.progress.get());
    const SpanEmbeddingExtractor extractor = makeExtractor(systemTrack);

    protocol::EmbeddingsDoneEvent done;
    done.modelIdEmbedding = ModelStore::embeddingID();
    for (const auto& span : request.segments) {
        // A span of exactly 3 s is embedded; one from 3.5 to 6.0 is only skipped and counted.
        if (span.end - span.start < minimumSpanSeconds) {
            ++done.skippedSegments;
            continue;
        }
        auto vector = extractor.embed(span.start, span.end);
        if (!vector) {
            ++done.unembeddedSegments;
            continue;
        }
        protocol::EmbeddingEvent event;
        event.segmentId = span.segmentId;
        event.start = span.start;
        event.end = span.end;
        event.embedding = std::move(*vector);
        emitter.emit(event);
        ++done.embeddedSegments;
    }
    emitter.emit(done);
    return done;
}

} // namespace tolvek::engine::EmbeddingCommand
