#pragma once

#include "speech/VAD/Fsmn/FsmnVadModels.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace kelvane {

// One stretch of speech found by the FSMN detector, in milliseconds from the start.
struct FsmnVadSegment {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;

    friend bool operator==(const FsmnVadSegment&, const FsmnVadSegment&) = default;
};

// The FSMN voice-activity detector: the preprocessor turns the samples into 10 ms feature
// frames, the scorer gives each frame a silence probability, and a 20-frame window turns
// those into speech segments. Long audio runs through the models in pieces of at most
// 488,320 samples that overlap by 2 frames. Detections run one at a time (a lock per
// manager).
class FsmnVadManager {
public:
    static constexpr std::int64_t maxRunSamples = 488320; // 30.52 s, 3052 frames
    static constexpr std::int64_t frameSamples = 160;     // 10 ms at 16 kHz
    static constexpr std::int64_t overlapFrames = 2;
    static constexpr std::int64_t featureWidth = 400;
    // The scorer's input frame counts; features are zero-padded up to the first that fits.
    static constexpr std::array<std::int64_t, 4> frameBuckets{512, 1024, 2048, 3072};

    explicit FsmnVadManager(FsmnVadModels models);
    FsmnVadManager(const FsmnVadManager&) = delete;
    FsmnVadManager& operator=(const FsmnVadManager&) = delete;

    // Downloads the models when missing, loads them and makes a manager.
    static std::shared_ptr<FsmnVadManager> load(const DownloadProgressHandler& progressHandler = {});

    const FsmnVadModels& models() const { return models_; }

    // An audio file, read and converted to 16 kHz mono first.
    std::vector<FsmnVadSegment> detect(const std::filesystem::path& audioURL);
    // 16 kHz mono samples. Failures of the models, and model outputs that do not fit the
    // contract (no output, too few values, more frames than a bucket holds, runs that would
    // not advance through the audio), throw ASRError::processingFailed.
    std::vector<FsmnVadSegment> detect(std::span<const float> audio);

    // The frame decision over silence probabilities (one per 10 ms frame): a frame is speech
    // at or below 0.2; a segment starts 35 frames before the window of 20 first holds 15
    // speech frames, ends 70 frames before 80 non-speech frames in a row, and is cut at
    // 6000 frames.
    static std::vector<FsmnVadSegment> decide(std::span<const float> silence);

private:
    std::vector<float> silenceProbabilities(std::span<const float> audio) const;
    std::vector<float> chunkSilence(std::span<const float> chunk) const;

    FsmnVadModels models_;
    std::mutex lock_;
};

} // namespace kelvane
