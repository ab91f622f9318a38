#pragma once

#include "platform/ml/MLModel.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane {

// The two functions of the stateful flow-LM bundle, loaded as two models.
struct PocketTtsStateModels {
    std::shared_ptr<tolvek::ml::MLModel> prefill;
    std::shared_ptr<tolvek::ml::MLModel> generate;
};

// Drives the stateful flow LM for one session: its key/value caches live in one model state
// ("k_cache<i>", "v_cache<i>", float16 [1, 512, 16, 64]) made by "generate" and used by
// both functions. One caller at a time.
class PocketTtsStateEngine {
public:
    static constexpr std::int64_t kBufferElements = 512 * 16 * 64;
    static constexpr std::int64_t kPrefillBlock = 256;

    // The whole cache as float16 bit patterns, one buffer per layer, and its position.
    struct Fp16Snapshot {
        std::vector<std::vector<std::uint16_t>> kBuffers;
        std::vector<std::vector<std::uint16_t>> vBuffers;
        float position = 0;
    };

    class StateError : public std::runtime_error {
    public:
        enum class Kind { stateBufferMismatch, unsupportedStateLayout, missingOutput };
        static StateError stateBufferMismatch(const std::string& name, std::int64_t expected, std::int64_t actual);
        static StateError unsupportedStateLayout(const std::string& name);
        static StateError missingOutput(const std::string& name);
        Kind kind() const { return kind_; }
        const std::string& name() const { return name_; }
        std::int64_t expected() const { return expected_; }
        std::int64_t actual() const { return actual_; }

    private:
        StateError(Kind kind, const std::string& text, std::string name, std::int64_t expected = 0, std::int64_t actual = 0)
            : std::runtime_error(text), kind_(kind), name_(std::move(name)), expected_(expected), actual_(actual) {}
        Kind kind_;
        std::string name_;
        std::int64_t expected_, actual_;
    };

    struct Frame {
        std::vector<float> latent; // 32 values
        float eosLogit = 0;
    };

    PocketTtsStateEngine(PocketTtsStateModels models, int layers);

    float position() const;
    void setPosition(float position);
    int layers() const { return layers_; }

    // `tokenCount` rows of 1024 values, at most 256 per "prefill" call.
    void prefill(const std::vector<float>& flatConditioning, int tokenCount);
    // One step of "generate": the first 32 values of `sequence` and `noise` (missing values
    // stay zero).
    Frame generateFrame(const std::vector<float>& sequence, const std::vector<float>& noise);

    void resetToZero();
    // Throws PocketTTSError::processingFailed for a snapshot with fewer layers than the engine.
    void reset(const Fp16Snapshot& snapshot);
    Fp16Snapshot captureSnapshot() const;

    // A stored voice cache as float16 buffers. Throws PocketTTSError::processingFailed when it
    // does not fit the model.
    static Fp16Snapshot fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers);

    static bool isContiguous(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides);

private:
    void writeStateBuffer(const std::vector<std::uint16_t>& values, const std::string& name);
    std::vector<std::uint16_t> readStateBuffer(const std::string& name) const;

    const PocketTtsStateModels models_;
    const int layers_;
    std::shared_ptr<tolvek::ml::MLState> state_;
    float position_ = 0;
    mutable std::recursive_mutex mutex_;
};

} // namespace kelvane
