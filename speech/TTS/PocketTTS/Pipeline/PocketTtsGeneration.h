#pragma once

// The frame loop shared by the one-shot generation and the sessions, and the models it runs.

#include "platform/dispatch/WorkerPool.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsKVCache.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsMimiState.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"
#include "speech/TTS/PocketTTS/Pipeline/SeededRNG.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelvane::PocketTtsSynthesizer {

const AppLogger& synthesizerLogger();

// A cache position as log text, truncated to an integer; a model's value out of every range
// prints as it is.
std::string positionText(double position);

// Throws PocketTTSError::processingFailed for a negative or non-finite temperature.
void checkTemperature(float temperature);

// The IO-placement models and keys, taken from the store in a fixed order; each missing
// value throws PocketTTSError::modelNotFound.
struct IOModels {
    std::shared_ptr<tolvek::ml::MLModel> cond, condPrefill, step, flow, mimi;
    bool useCondPrefill = false;
    PocketTtsLayerKeys condKeys;
    std::optional<PocketTtsLayerKeys> condPrefillKeys;
    PocketTtsLayerKeys flowlmKeys;
    PocketTtsMimiKeys mimiKeys;
    std::filesystem::path languageRoot;
};
IOModels ioModels(const PocketTtsModelStore& store);

// Where the frames of one chunk belong.
struct ChunkPlace {
    int chunkIndex = 0;
    int chunkCount = 0;
    std::optional<int> utteranceIndex;
    std::string logLabel; // "Stream chunk 1", "Session chunk 0", ...
};

enum class ChunkEnd { finished, cancelled };
using FrameSink = std::function<void(AudioFrame)>;

// The frames of one chunk from a prefilled cache: flow LM steps until the end-of-speech rule
// or the budget stops it. Cancellation is checked before each step.
ChunkEnd runIOChunk(KVCacheState& kv, const IOModels& models, const PocketTtsConstantsBundle& constants,
                    const tolvek::ml::MLMultiArray& bosEmb, float temperature, SeededRNG& rng, MimiState& mimiState,
                    const std::string& rawText, int framesAfterEos, const ChunkPlace& place, const FrameSink& sink);

// The same on the stateful placement, the engine holding the prefilled cache.
ChunkEnd runStateChunk(PocketTtsStateEngine& engine, const tolvek::ml::MLModel& mimi, const PocketTtsMimiKeys& mimiKeys,
                       const PocketTtsConstantsBundle& constants, float temperature, SeededRNG& rng, MimiState& mimiState,
                       const std::string& rawText, int framesAfterEos, const ChunkPlace& place, const FrameSink& sink);

// Flattened text-embedding rows of a normalised text.
std::vector<std::vector<float>> textEmbeddings(const std::string& normalizedText, const PocketTtsConstantsBundle& constants);

// Runs `body` on a thread of its own carrying the caller's cancellation and model store and
// a token that `cancelToken` cancels.
void startTask(std::function<void()> body, tolvek::dispatch::CancellationToken cancelToken);

} // namespace kelvane::PocketTtsSynthesizer
