/*
 * Runs the offline diarizer over the system track and turns its result into speaker turns and
 * embedding vectors that share one set of labels. diarize checks the segment times and passes
 * turns and embeddings to finish, which filters the embeddings, has LabelAbsorber fold labels
 * together and renames what remains. Progress is reported under a single stage, up to 1.0 on both
 * normal returns.
 */
#include "engine/Process/Diarizer.h"

#include "engine/Process/LabelAbsorber.h"
#include "engine/Process/Merger.h"
#include "engine/Process/ProcessError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "speech/Shared/ArrayAudioSampleSource.h"

#include <cmath>

namespace tolvek::engine {

namespace {
constexpr const char* stage = "diarize";
}

kelvane::OfflineDiarizerConfig Diarizer::configuration() const {
    auto config = kelvane::OfflineDiarizerConfig::defaultConfig();
    // The option takes 0, the diarizer does not: its own check reports that value.
    if (clusteringThreshold) config.clustering.threshold = *clusteringThreshold;
    config.clustering.maxSpeakers = expectedSpeakers;
    // finish builds its chunks from these embeddings; a result without them is treated as an empty
    // list.
    config.exposeChunkEmbeddings = true;
    return config;
}

Diarization Diarizer::diarize(std::vector<float> systemSamples) const {
    progress->emit(stage);
    kelvane::OfflineDiarizerManager manager(configuration());
    manager.initialize(models);
    kelvane::DiarizationResult result;
    try {
        result = manager.process(std::make_shared<kelvane::ArrayAudioSampleSource>(std::move(systemSamples)), 0.0,
                                 [progress = progress](std::int64_t completed, std::int64_t total) {
                                     // A total of 0 gives no fraction, so it is skipped; 3 of 12
                                     // is reported as 0.25.
                                     if (total > 0) progress->emit(stage, static_cast<double>(completed) / static_cast<double>(total));
                                 });
    } catch (const kelvane::OfflineDiarizationError& error) {
        // A track without speech is a normal outcome and gives an empty result; every other case
        // goes on to the caller.
        if (error.errorCase() != kelvane::OfflineDiarizationError::Case::noSpeechDetected) throw;
        progress->emit(stage, 1.0);
        return Diarization::empty();
    }
    std::vector<Turn> turns;
    for (const auto& segment : result.segments) {
        const float start = segment.startTimeSeconds, end = segment.endTimeSeconds;
        // The finite checks are needed because comparisons with NaN are false and would let it
        // through. A turn with start equal to end is accepted, while one bad segment fails the
        // whole call.
        if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || start > end) {
            throw ProcessError::invalid("Diarization returned invalid turn timings");
        }
        turns.push_back({start, end, segment.speakerId});
    }
    progress->emit(stage, 1.0);
    return finish(turns, result.chunkEmbeddings.value_or(std::vector<kelvane::ChunkEmbedding>{}));
}

Diarization Diarizer::finish(const std::vector<Turn>& turns, const std::vector<kelvane::ChunkEmbedding>& chunks) {
    // Maps each label to itself, so chunkVectors keeps the labels unchanged and drops embeddings
    // of speakers without a turn. Repeated labels leave the first entry in place.
    std::map<std::string, std::string> identity;
    for (const auto& turn : turns) identity.emplace(turn.label, turn.label);
    Diarization built;
    built.turns = turns;
    built.chunks = chunkVectors(chunks, identity);
    auto absorbed = LabelAbsorber::absorb(built);

    // Names are taken after absorption, so folded labels do not get one of their own. Chunks and
    // turns must be renamed from the same turns, or a vector would point to the wrong speaker.
    const auto names = firstAppearanceLabels(absorbed.diarization.turns);
    Diarization result;
    for (auto& chunk : absorbed.diarization.chunks) {
        auto it = names.find(chunk.label);
        // A chunk whose label no longer occurs in the turns has no new name and is left out.
        if (it == names.end()) continue;
        chunk.label = it->second;
        result.chunks.push_back(std::move(chunk));
    }
    result.turns = relabelByFirstAppearance(absorbed.diarization.turns);
    result.absorbedLabels = absorbed.absorbed;
    return result;
}

std::vector<ChunkVector> Diarizer::chunkVectors(const std::vector<kelvane::ChunkEmbedding>& chunks,
                                                const std::map<std::string, std::string>& labels) {
    std::vector<ChunkVector> vectors;
    for (const auto& chunk : chunks) {
        auto it = labels.find(chunk.speakerId);
        if (it == labels.end()) continue;
        vectors.push_back({it->second, chunk.startTimeSeconds, chunk.endTimeSeconds, chunk.embedding256});
    }
    return vectors;
}

} // namespace tolvek::engine
