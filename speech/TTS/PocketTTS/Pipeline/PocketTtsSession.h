#pragma once

#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AsyncStream.h"
#include "speech/Shared/TaskCancellation.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsGeneration.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsTextPreparation.h"

#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <string>

namespace kelvane {

// Incremental speech for one voice: text pieces in through enqueue(), frames out through one
// stream. Each non-empty piece is an utterance numbered from 0; the Mimi state and the noise
// generator run on across pieces. The voice enters the cache once per session.
class PocketTtsSession : public std::enable_shared_from_this<PocketTtsSession> {
public:
    struct IOPath {
        PocketTtsSynthesizer::IOModels models;
        PocketTtsSynthesizer::KVCacheState voiceKVSnapshot;
    };
    struct StatePath {
        PocketTtsStateModels models;
        PocketTtsVoiceData voiceData;
        std::shared_ptr<tolvek::ml::MLModel> mimi;
        PocketTtsMimiKeys mimiKeys;
    };

    PocketTtsSession(IOPath io, PocketTtsSynthesizer::MimiState mimiState, std::shared_ptr<const PocketTtsConstantsBundle> constants,
                     tolvek::ml::MLMultiArray bosEmb, float temperature, std::uint64_t seed, PocketTtsLanguage language,
                     int maxTokensPerChunk);
    PocketTtsSession(StatePath state, PocketTtsSynthesizer::MimiState mimiState,
                     std::shared_ptr<const PocketTtsConstantsBundle> constants, tolvek::ml::MLMultiArray bosEmb, float temperature,
                     std::uint64_t seed, PocketTtsLanguage language, int maxTokensPerChunk);
    ~PocketTtsSession();

    // The output stream (one consumer). Releasing the stream's FrameStream ends the session.
    PocketTtsSynthesizer::FrameStream frames();

    void enqueue(const std::string& text);
    void finish();
    // Stops generation at its next check, ends the text input and waits for the task.
    void cancel();

    void start();
    int maxTokensPerChunk() const { return maxTokensPerChunk_; }

private:
    void generateLoop();
    PocketTtsSynthesizer::ChunkEnd generateChunk(const PocketTtsSynthesizer::TextChunk& chunk, int chunkIndex, int chunkCount,
                                                 int utteranceIndex);
    PocketTtsSynthesizer::ChunkEnd generateChunkStateful(const PocketTtsSynthesizer::TextChunk& chunk, int chunkIndex, int chunkCount,
                                                         int utteranceIndex);
    PocketTtsStateEngine& stateEngine();
    const PocketTtsStateEngine::Fp16Snapshot& stateVoiceFp16Snapshot(PocketTtsStateEngine& engine);

    const AppLogger logger_{"PocketTtsSession"};
    const std::shared_ptr<AsyncStream<PocketTtsSynthesizer::AudioFrame>> frames_ =
        std::make_shared<AsyncStream<PocketTtsSynthesizer::AudioFrame>>();
    const std::shared_ptr<AsyncStream<std::string>> textStream_ = std::make_shared<AsyncStream<std::string>>();
    std::optional<IOPath> io_;
    std::optional<StatePath> state_;
    std::shared_ptr<const PocketTtsConstantsBundle> constants_;
    tolvek::ml::MLMultiArray bosEmb_;
    const float temperature_;
    const PocketTtsLanguage language_;
    const int maxTokensPerChunk_;
    PocketTtsSynthesizer::MimiState mimiState_;
    SeededRNG rng_;
    std::unique_ptr<PocketTtsStateEngine> stateEngineRef_;
    std::optional<PocketTtsStateEngine::Fp16Snapshot> stateVoiceSnapshotRef_;

    std::mutex taskMutex_;
    tolvek::dispatch::CancellationToken cancelToken_;
    bool started_ = false;
    std::shared_ptr<std::promise<void>> done_;
    std::shared_future<void> doneFuture_;
};

} // namespace kelvane
