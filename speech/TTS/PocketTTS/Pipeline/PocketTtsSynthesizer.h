#pragma once

#include "platform/ml/MLModel.h"
#include "speech/Shared/AsyncStream.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesisResult.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

class PocketTtsModelStore;
class PocketTtsSession;

namespace PocketTtsSynthesizer {

// One 80 ms frame of 24 kHz audio and where it belongs.
struct AudioFrame {
    std::vector<float> samples;
    int frameIndex = 0; // step within its chunk
    int chunkIndex = 0;
    int chunkCount = 0;
    std::optional<int> utteranceIndex; // set by sessions only
};

// The consumer's end of a frame stream: frames in generation order, then the end (or the
// generation's error). Letting go of it, or cancel(), stops the generation.
class FrameStream {
public:
    FrameStream() = default;
    explicit FrameStream(std::shared_ptr<AsyncStream<AudioFrame>> stream) : stream_(std::move(stream)) {}
    FrameStream(FrameStream&&) noexcept = default;
    FrameStream& operator=(FrameStream&& other) noexcept {
        if (this != &other) {
            cancel();
            stream_ = std::move(other.stream_);
        }
        return *this;
    }
    FrameStream(const FrameStream&) = delete;
    FrameStream& operator=(const FrameStream&) = delete;
    ~FrameStream() { cancel(); }

    // The next frame, waiting for it; nothing at the end. Throws the generation's error.
    std::optional<AudioFrame> next() { return stream_ ? stream_->next() : std::nullopt; }
    void cancel() {
        if (stream_) stream_->cancel();
    }

private:
    std::shared_ptr<AsyncStream<AudioFrame>> stream_;
};

// The model store the operations use, bound for the duration of a call on the calling thread.
struct Context {
    static std::shared_ptr<PocketTtsModelStore> modelStore();

    class Scope {
    public:
        explicit Scope(std::shared_ptr<PocketTtsModelStore> store);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<PocketTtsModelStore> saved_;
    };
};

// Whole texts: every frame collected, optionally de-essed, as peak-normalised WAV. A caller
// cancelled meanwhile gets CancellationError, never the partial audio.
SynthesisResult synthesize(const std::string& text, const std::string& voice, float temperature, std::optional<std::uint64_t> seed,
                           bool deEss, int maxTokensPerChunk, PocketTtsLanguage language);
SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk, PocketTtsLanguage language);

// Frame streams; failures of the preparation are thrown here, later ones arrive on the stream.
FrameStream synthesizeStreaming(const std::string& text, const std::string& voice, float temperature,
                                std::optional<std::uint64_t> seed, int maxTokensPerChunk, PocketTtsLanguage language);
FrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                                std::optional<std::uint64_t> seed, int maxTokensPerChunk, PocketTtsLanguage language);

// Incremental sessions (started when returned).
std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                              std::optional<std::uint64_t> seed, PocketTtsLanguage language);
std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                   std::optional<std::uint64_t> seed, PocketTtsLanguage language,
                                                   int maxTokensPerChunk);

// One 1024-value table row per token; ids outside the table are clamped with a warning.
std::vector<std::vector<float>> embedTokens(const std::vector<int>& tokens, const PocketTtsConstantsBundle& constants);
// (words + 2) × 12.5, truncated; words are split at U+0020 only.
int estimateMaxFrames(const std::string& text);
// The frames a chunk may generate from cache position `position`: the estimate, capped so
// no step writes past the cache. Throws PocketTTSError::processingFailed when the prefill
// alone filled it.
int frameBudget(const std::string& text, std::int64_t position);

tolvek::ml::MLMultiArray createSequenceFromLatent(const std::vector<float>& latent);
tolvek::ml::MLMultiArray createNaNSequence();
tolvek::ml::MLMultiArray createBosEmbedding(const std::vector<float>& bos);

// The caller's seed, or 8 bytes from the system random source.
std::uint64_t resolveSeed(std::optional<std::uint64_t> seed);

} // namespace PocketTtsSynthesizer

} // namespace kelvane
