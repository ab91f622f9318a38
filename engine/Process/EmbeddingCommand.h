#pragma once

#include "engine/Process/EmbeddingRequest.h"
#include "engine/Process/SpanEmbeddingExtractor.h"
#include "engine/Protocol/EventEmitter.h"
#include "engine/Protocol/ProcessingEvents.h"

#include <filesystem>
#include <functional>

namespace tolvek::engine::EmbeddingCommand {

using MakeExtractor = std::function<SpanEmbeddingExtractor(const std::filesystem::path& systemTrack)>;

inline constexpr double minimumSpanSeconds = 3.0;

// `tolvek-core embed`: checks the request (duplicate ids, bad windows) and the track,
// holds the model cache lock (waiting for it), builds the extractor and writes one
// `embedding` per embedded span and then `embeddings_done`, which it also returns. Spans
// under 3 s are skipped. Every failure is thrown; events already written stay.
protocol::EmbeddingsDoneEvent run(const std::filesystem::path& systemTrack, const EmbeddingRequest& request,
                                  const MakeExtractor& makeExtractor,
                                  protocol::EventEmitter& emitter = protocol::EventEmitter::shared());

// Throws ProcessError for the first span with an id seen before or an unusable window.
void validate(const EmbeddingRequest& request);

} // namespace tolvek::engine::EmbeddingCommand
