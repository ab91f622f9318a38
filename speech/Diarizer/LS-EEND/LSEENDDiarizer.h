#pragma once

#include "speech/Diarizer/Diarizer.h"
#include "speech/Diarizer/DiarizerTimelineConfig.h"
#include "speech/Diarizer/LS-EEND/LSEENDFeatureProvider.h"
#include "speech/Diarizer/LS-EEND/LSEENDModel.h"
#include "speech/Shared/AppLogger.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace kelvane {

// The streaming diarizer over the LS-EEND model: audio goes through the feature provider,
// each ready block through the model, and the per-frame speaker probabilities into the
// timeline as final frames.
//
// A block is committed only when it succeeds: its rows go to the timeline at once, and a
// block whose step throws leaves the model state, the provider and `framesFedToModel` as
// they were before it, so calling again runs the same block.
//
// Not locked: calls on one diarizer must not overlap. Lock order: provider (diarizer side)
// → timeline → speaker; the model's lock is held only around a prediction.
class LSEENDDiarizer : public Diarizer {
public:
    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

    // Sets a model on this diarizer (a new timeline, a fresh stream).
    void initialize(std::shared_ptr<LSEENDModel> model);

    bool isAvailable() const override { return isAvailable_; }
    int64_t numFramesProcessed() const override { return timeline_->numFinalizedFrames(); }
    std::optional<int64_t> targetSampleRate() const override { return targetSampleRate_; }
    std::optional<double> modelFrameHz() const override { return modelFrameHz_; }
    std::optional<int64_t> numSpeakers() const override { return numSpeakers_; }
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }
    const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }
    int64_t framesFedToModel() const { return framesFedToModel_; }
    bool isFinalized() const { return finalized_; }
    const std::shared_ptr<LSEENDModel>& model() const { return model_; }
    const AppLogger& logger() const { return logger_; }
    // The feature session (null without a model), for diagnostics.
    LSEENDFeatureProvider* session() const { return session_.get(); }

    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override;
    void reset() override;
    void cleanup() override;
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio, std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> named, bool overwritingAssignedSpeakerName) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

    // The enrolment's slot among those the clip was heard in (`mass`: activity × frames per
    // slot): a slot outside `occupied` beats any slot inside it, then the larger mass wins;
    // between equal masses the lower slot. Nothing when `mass` is empty.
    static std::optional<int64_t> chooseEnrolmentSlot(const std::map<int64_t, double>& mass, const std::set<int64_t>& occupied);

private:
    std::optional<DiarizerTimelineUpdate> flush(bool recordFrames, const ProgressCallback& progressCallback = {});
    void requireSession() const;
    void restartStream(bool keepingSpeakers);
    std::shared_ptr<DiarizerTimeline> runComplete(const std::function<void()>& enqueue, std::optional<bool> keepingEnrolledSpeakers,
                                                  bool finalizeOnCompletion, const ProgressCallback& progressCallback);

    std::shared_ptr<LSEENDModel> model_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    DiarizerTimelineConfig timelineConfig_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    bool isAvailable_ = false;
    std::optional<int64_t> targetSampleRate_;
    std::optional<double> modelFrameHz_;
    std::optional<int64_t> numSpeakers_;
    int64_t framesFedToModel_ = 0;
    bool finalized_ = false;
    // finalizeSession() drained the stream but its flush failed: a retry must not pad again.
    bool drained_ = false;
    AppLogger logger_{"LSEENDDiarizer"};
};

} // namespace kelvane
