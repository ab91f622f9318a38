#pragma once

#include "speech/Diarizer/LS-EEND/LSEENDInput.h"
#include "speech/Diarizer/LS-EEND/LSEENDMetadata.h"
#include "speech/Diarizer/LS-EEND/StreamingChunkQueue.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "platform/media/Resampler.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace kelvane {

// Turns a stream of audio into the LS-EEND model's blocks: resampling to the model's rate,
// audio chunks with context, log10-mel frames, a running mean over the whole stream
// (subtracted from each frame), and mel blocks of `melFrames` frames with context, written
// into the one LSEENDInput it owns. Every public call takes the provider's lock.
//
// Audio at another rate goes through one streaming converter per source rate and session,
// so how the stream is cut into pieces does not change the result; the converter holds back
// a few samples, which come out when the stream is drained.
class LSEENDFeatureProvider {
public:
    struct Snapshot {
        LSEENDState state; // deep copy
        StreamingChunkQueue melQueue, audioQueue;
        std::vector<float> cmnMean;
        std::int64_t cmnCount = 0;
        std::int64_t decoderMaskEnd = 0;
    };

    static constexpr float log10Scale = 0.4342945f; // 1 / ln 10

    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata, const Snapshot* restoringFrom = nullptr);

    std::int64_t readyChunks() const;
    // `sampleRate` absent: the samples are at the model's rate already.
    void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate = std::nullopt,
                      bool eagerPreprocessing = false);
    // A whole clip on its own (not through the session's converter), without processing.
    void enqueueClip(std::span<const float> samples, std::optional<double> sampleRate);
    // Reads and converts a whole file first (a failure changes nothing), then appends and
    // processes it; returns the samples appended.
    std::int64_t enqueueAudioFile(const std::filesystem::path& file);

    // The session's streaming converter, taken out and put back around work that must not
    // disturb it (enrolment): a snapshot cannot copy a converter's filter memory.
    struct Resampler {
        std::unique_ptr<tolvek::media::Resampler> converter;
        double rate = 0;
    };
    Resampler takeResampler();
    void restoreResampler(Resampler resampler);

    // Appends flushSampleCount zeros (after the converter's held-back samples) and rounds the
    // unread audio up to whole chunks plus context.
    void drainRightContextWithSilence(bool flush);
    // Turns queued audio into mel frames and tells whether a block is ready.
    bool hasNextChunk();
    // The input filled with the next block, or null.
    LSEENDInput* emitNextChunk();

    Snapshot takeSnapshot() const;
    void rollback(const Snapshot& snapshot, bool keepingState);
    void reset();

    LSEENDInput& input() { return input_; }
    const std::vector<float>& decoderMask() const { return decoderMask_; }
    std::int64_t flushSampleCount() const { return flushSampleCount_; }
    std::int64_t chunkFrames() const { return chunkFrames_; }
    std::int64_t nMels() const { return nMels_; }
    // Read under the lock, for tests and diagnostics.
    std::vector<float> cmnMean() const;
    std::int64_t cmnCount() const;
    std::int64_t decoderMaskEnd() const;
    std::int64_t unreadAudioSamples() const;
    // Starts true; no operation of the provider changes it (kept for callers that read it).
    bool isRightContextEmpty() const;

private:
    void processAudioQueue();
    std::int64_t audioChunkSamples() const { return audioQueue_.chunkFloats; }

    LSEENDMetadata metadata_;
    std::int64_t nMels_, nFFT_, chunkFrames_, flushSampleCount_;
    std::vector<float> decoderMask_;
    AudioMelSpectrogram melSpectrogram_;
    AudioConverter converter_{0.0};
    LSEENDInput input_;
    StreamingChunkQueue melQueue_, audioQueue_;
    std::vector<float> cmnMean_;
    std::int64_t cmnCount_ = 0;
    std::int64_t decoderMaskEnd_ = 0;
    bool isRightContextEmpty_ = true;
    Resampler resampler_;
    std::vector<float> scratch_;
    mutable std::mutex lock_;
};

} // namespace kelvane
