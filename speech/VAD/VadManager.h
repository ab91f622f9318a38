#pragma once

#include "platform/ml/MLModel.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioPCMBuffer.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/VAD/VadConfig.h"
#include "speech/VAD/VadResult.h"
#include "speech/VAD/VadSegmentationConfig.h"
#include "speech/VAD/VadStream.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace kelvane {

// The Silero voice-activity detector: one speech probability per 4096-sample chunk
// (256 ms) of 16 kHz mono audio, from a recurrent model that carries a hidden state, a cell
// state and the last 64 samples from chunk to chunk. Callers carry that state (VadState,
// or VadStreamState for streaming) between calls; the manager keeps none, so it serves any
// number of streams. Its operations run one at a time (a lock per manager): the pooled
// model inputs are shared by all calls.
//
// Model "silero-vad-unified-256ms-v6.2.1.mlmodelc" (repository folder "silero-vad"):
//   in  "audio_input":  [1, 4160] float32, 64 context samples then the 4096 of the chunk
//   in  "hidden_state": [1, 128] float32
//   in  "cell_state":   [1, 128] float32
//   out "vad_output":       float32 or float16, first value = the chunk's speech probability
//   out "new_hidden_state": float32 or float16, at least 128 values
//   out "new_cell_state":   float32 or float16, at least 128 values
// Outputs are found by exact name, else by case-insensitive substring.
class VadManager {
public:
    static constexpr std::int64_t chunkSize = 4096;
    static constexpr int sampleRate = 16000;

    // Loads the model through the hub into the default models folder
    // (getDefaultBaseDirectory() / "Models" / "silero-vad").
    explicit VadManager(VadConfig config = VadConfig::defaultConfig(), const DownloadProgressHandler& progressHandler = {});
    // The same with `modelDirectory` as the base folder: the model lands in
    // "<modelDirectory>/Models/silero-vad". An empty base is refused.
    VadManager(VadConfig config, const std::filesystem::path& modelDirectory, const DownloadProgressHandler& progressHandler = {});
    // Ready at once around a loaded model.
    VadManager(VadConfig config, std::shared_ptr<tolvek::ml::MLModel> vadModel);

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    // The user's data folder followed by "Kelvane".
    static std::filesystem::path getDefaultBaseDirectory();

    bool isAvailable() const;
    const VadConfig& config() const { return config_; }
    const VadConfig& currentConfig() const { return config_; }
    const AppLogger& logger() const { return logger_; }
    const AudioConverter& audioConverter() const { return audioConverter_; }

    // One chunk; no state means the start of a stream. A chunk other than 4096 samples is
    // cut, or padded by repeating its last sample (an empty one becomes zeros). Throws
    // VadError::notInitialized without a model, VadError::modelProcessingFailed when the
    // model run fails or its outputs are missing or too small.
    VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);
    // One result per 4096-sample chunk of a whole signal, the state handed from each chunk to
    // the next. Empty input gives no result (even without a model). The first failure ends
    // the call.
    std::vector<VadResult> processAudioSamples(std::span<const float> samples);
    // 16 kHz mono samples, as processAudioSamples.
    std::vector<VadResult> process(std::span<const float> samples);
    // An audio file, read and converted to 16 kHz mono first.
    std::vector<VadResult> process(const std::filesystem::path& audioFile);
    // A buffer, converted to 16 kHz mono first (one already in that format is copied).
    std::vector<VadResult> process(const AudioPCMBuffer& buffer);

    // --- Speech segmentation ---

    // Runs the detector over 16 kHz mono samples, then segments its results.
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config);
    // The segmentation proper: hysteresis with the onset threshold (defaultThreshold, or
    // min(negativeThreshold + offset, 1) when a negative threshold is set) and the
    // end-of-speech threshold, over 4096-sample chunks. Never fails.
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                          const VadSegmentationConfig& config) const;
    // The samples of each segment of segmentSpeech.
    std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples, const VadSegmentationConfig& config);

    // --- Streaming ---

    VadStreamState makeStreamState() const { return VadStreamState::initial(); }
    // One chunk of a stream: runs the detector with the stream's model state and reports at
    // most one speech start or end. `returnSeconds` adds event times rounded to
    // `timeResolution` decimal places. A failing model call throws and the caller's state
    // stays as it was.
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig(),
                                          bool returnSeconds = false, int timeResolution = 2);

private:
    void loadUnifiedModel(const std::filesystem::path& baseDirectory, const DownloadProgressHandler& progressHandler);
    VadResult processChunkLocked(std::span<const float> chunk, const VadState& state);
    void processChunkLocked(std::span<const float> chunk, const VadState& state, VadResult& result);
    void processUnifiedModel(std::span<const float> chunk, const VadState& state, const tolvek::ml::MLModel& model, VadResult& result);
    std::vector<VadResult> processAudioSamplesLocked(std::span<const float> samples);

    const AppLogger logger_{"VadManager"};
    VadConfig config_;
    const AudioConverter audioConverter_; // 16 kHz mono float, diagnostics off
    ANEMemoryOptimizer memoryOptimizer_;
    std::shared_ptr<tolvek::ml::MLModel> vadModel_;
    mutable std::mutex lock_;
};

} // namespace kelvane
