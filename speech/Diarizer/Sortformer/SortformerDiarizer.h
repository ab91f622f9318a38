#pragma once

#include "speech/Diarizer/Diarizer.h"
#include "speech/Diarizer/DiarizerTimelineConfig.h"
#include "speech/Diarizer/Sortformer/SortformerModels.h"
#include "speech/Diarizer/Sortformer/SortformerStateUpdater.h"
#include "speech/Diarizer/Sortformer/SortformerStreamingState.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "speech/Shared/Download/SortformerConfig.h"
#include "platform/media/Resampler.h"

#include <memory>
#include <mutex>
#include <optional>

namespace kelvane {

// The streaming diarizer over the Sortformer model. Audio becomes 16 kHz mono (one
// resampler per session), then log-mel frames, each computed once all 400 samples of its
// window are there; chunks of mel frames with left and right context run through the model
// together with the speaker cache and the FIFO, and the state updater carries those to the
// next chunk. The confirmed predictions of each chunk are final, its right-context ones
// tentative.
//
// A chunk (one model step with its state update) is committed whole: its state, the
// feature buffer, the counters and its predictions (handed to the timeline at once) change
// together. A chunk whose model call, update or timeline hand-over throws leaves everything
// as it was before it, and its features stay buffered, so a retry gives what an undisturbed
// run would have.
//
// Every public operation holds the diarizer's lock; the timeline's own lock is taken inside
// it, never the other way round.
class SortformerDiarizer : public Diarizer {
public:
    explicit SortformerDiarizer(const SortformerConfig& config = SortformerConfig::defaultConfig(),
                                const DiarizerTimelineConfig& timelineConfig = DiarizerTimelineConfig::sortformerDefault());

    // Loads (compiling) the model, checks it against the configuration and installs it.
    void initialize(const std::filesystem::path& mainModelPath, std::optional<tolvek::ml::MLComputeUnits> computeUnits = std::nullopt);
    // Installs models loaded elsewhere.
    void initialize(const SortformerModels& models);

    bool isAvailable() const override;
    int64_t numFramesProcessed() const override;
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }
    std::optional<int64_t> targetSampleRate() const override { return config_.sampleRate; }
    std::optional<double> modelFrameHz() const override { return 1.0 / static_cast<double>(config_.frameDurationSeconds()); }
    std::optional<int64_t> numSpeakers() const override { return config_.numSpeakers; }
    SortformerStreamingState state() const;
    const SortformerConfig& config() const { return config_; }
    const AppLogger& logger() const { return logger_; }
    // Diagnostics: mel frames computed, and the frames waiting in the feature buffer.
    int64_t melFramesEmitted() const;
    std::vector<float> featureBuffer() const;
    int64_t diarizerChunkIndex() const;

    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;
    void reset() override;
    void cleanup() override;

    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override;
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio, std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> named, bool overwritingAssignedSpeakerName) override;

private:
    struct ChunkCut {
        int64_t first = 0; // mel frames of featureBuffer
        int64_t end = 0;   // end of the new part
    };

    void checkModel(const SortformerModels& models) const;
    void install(const SortformerModels& models);
    void appendAudioLocked(std::span<const float> samples, std::optional<double> sourceSampleRate);
    void appendSamplesLocked(std::span<const float> samples);
    void emitReadyFramesLocked();
    void emitFramesLocked(int64_t count);
    void flushTailLocked();
    // After the flush: silence up to the drained length, so the last samples get predictions.
    void padForDrainLocked();
    std::optional<ChunkCut> nextChunkLocked() const;
    // Predictions past `frameLimit` (model frames from the stream's start: the drain's
    // padding) are dropped before they reach the timeline.
    std::optional<DiarizerTimelineUpdate> runChunksLocked(std::optional<int64_t> frameLimit = std::nullopt);
    StreamingUpdateResult runModelStep(SortformerStreamingState& state, std::span<const float> features, int64_t melFrames,
                                       int64_t leftContext, int64_t rightContext) const;
    void resetMelStreamLocked();
    void resetBuffersLocked(bool keepingSpeakers);
    std::vector<float> normalized(std::span<const float> samples, std::optional<double> sourceSampleRate) const;

    mutable std::mutex lock_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    SortformerStreamingState state_;
    int64_t numFramesProcessed_ = 0;
    int64_t realSamplesReceived_ = 0;
    bool finalized_ = false;
    SortformerConfig config_;
    AppLogger logger_{"SortformerDiarizerPipeline"};
    SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    AudioMelSpectrogram melSpectrogram_;
    std::vector<float> audioBuffer_;
    float lastAudioSample_ = 0.0f;
    int64_t melFramesEmitted_ = 0;
    bool melInputExhausted_ = false;
    bool warnedDroppedAudio_ = false;
    std::vector<float> featureBuffer_;
    int64_t startFeat_ = 0;
    int64_t diarizerChunkIndex_ = 0;
    // The session's resampler, made for the first source rate other than 16 kHz.
    std::unique_ptr<tolvek::media::Resampler> resampler_;
    double resamplerRate_ = 0;
};

} // namespace kelvane
