/*
 * Shows that a caller can drive a diarizer through the abstract base class alone, using a small
 * conformer that needs no model. Samples wait in a queue, process() hands them to the timeline as
 * ready-made predictions, and the timeline turns them into segments and frame counts. The
 * conformer keeps one timeline for its whole life and clears it in place, so a pointer taken early
 * stays current.
 */
#include "speech/Diarizer/Diarizer.h"

#include <gtest/gtest.h>

#include <type_traits>

using namespace kelvane;

namespace {

// A conformer without a model: every queued sample is one frame's probability of its one
// slot, at 12.5 frames per second.
class ReplayDiarizer final : public Diarizer {
public:
    bool isAvailable() const override { return available_; }
    int64_t numFramesProcessed() const override { return timeline_->numFinalizedFrames(); }
    // This answer, the frame rate and the speaker count all become empty once cleanup() clears the
    // flag, so callers have to check for a value.
    std::optional<int64_t> targetSampleRate() const override { return available_ ? std::optional<int64_t>(16000) : std::nullopt; }
    // Has to agree with the frame duration given to the timeline below: 1 / 12.5 = 0.08 s.
    std::optional<double> modelFrameHz() const override { return available_ ? std::optional<double>(12.5) : std::nullopt; }
    std::optional<int64_t> numSpeakers() const override { return available_ ? std::optional<int64_t>(1) : std::nullopt; }
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }

    // The source rate is ignored and nothing is resampled. The samples are copied because a span
    // does not own its storage.
    void addAudio(std::span<const float> samples, std::optional<double>) override {
        queued_.insert(queued_.end(), samples.begin(), samples.end());
    }
    std::optional<DiarizerTimelineUpdate> process() override {
        if (queued_.empty()) return std::nullopt;
        auto update = timeline_->addPredictions(std::move(queued_), {});
        // A moved-from vector has an unspecified content; clearing it makes sure the same samples
        // are not processed twice.
        queued_.clear();
        return update;
    }
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples, std::optional<double> sourceSampleRate) override {
        addAudio(samples, sourceSampleRate);
        return process();
    }
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples, std::optional<double> rate,
                                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                                      ProgressCallback progress) override {
        // Samples left over from an earlier addAudio() must not run into this recording.
        queued_.clear();
        // Without an explicit choice, enrolled speakers are kept just when the timeline has no
        // segments yet. The argument is evaluated before the reset wipes the answer.
        timeline_->reset(keepingEnrolledSpeakers.value_or(!timeline_->hasSegments()));
        process(samples, rate);
        if (progress) progress(static_cast<int64_t>(samples.size()), static_cast<int64_t>(samples.size()), 1);
        if (finalizeOnCompletion) timeline_->finalize();
        return timeline_;
    }
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path&, std::optional<bool>, bool,
                                                      ProgressCallback) override {
        throw std::runtime_error("no files here");
    }
    void reset() override {
        queued_.clear();
        timeline_->reset(false);
    }
    void cleanup() override {
        reset();
        available_ = false;
    }
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float>, std::optional<double>, std::optional<std::string> named,
                                                   bool) override {
        // The audio is not looked at; the name simply goes to slot 0, the single slot there is.
        return timeline_->upsertSpeaker(std::move(named), 0);
    }
    std::optional<DiarizerTimelineUpdate> finalizeSession() override {
        // Queued samples are drained before the timeline is finalized, so they still count. The
        // result is empty when nothing was queued, though the timeline is finalized all the same.
        auto update = process();
        timeline_->finalize();
        return update;
    }

private:
    bool available_ = true;
    std::vector<float> queued_;
    std::shared_ptr<DiarizerTimeline> timeline_ = std::make_shared<DiarizerTimeline>(DiarizerTimelineConfig::defaultConfig(1, 0.08f));
};

} // namespace

static_assert(std::is_abstract_v<Diarizer>);
static_assert(!std::is_copy_constructible_v<Diarizer> && !std::is_copy_assignable_v<Diarizer>);
// Without a virtual destructor, deleting a conformer through a plain base pointer would be
// undefined behaviour.
static_assert(std::has_virtual_destructor_v<Diarizer>);

TEST(Diarizer, ACallerDrivesAnyConformerThroughTheSharedInterface) {
    const std::shared_ptr<Diarizer> diarizer = std::make_shared<ReplayDiarizer>();
    const auto timeline = diarizer->timeline();
    EXPECT_TRUE(diarizer->isAvailable());
    EXPECT_EQ(diarizer->numSpeakers(), timeline->config().numSpeakers);

    EXPECT_EQ(diarizer->enrollSpeaker(std::vector<float>{}, std::nullopt, "Ada", false)->name(), "Ada");
    const std::vector<float> samples = {0.1f, 0.9f, 0.9f, 0.1f};
    const auto update = diarizer->process(samples, 16000.0);
    ASSERT_TRUE(update);
    ASSERT_EQ(update->finalizedSegments.size(), 1u);
    // Frames 1 and 2 lie above the default threshold of 0.5. The closing 0.1 ends the run at frame
    // 3, which lets the segment come out finalized instead of tentative.
    EXPECT_EQ(update->finalizedSegments[0].startFrame, 1);
    EXPECT_EQ(diarizer->numFramesProcessed(), 4);
    EXPECT_FALSE(diarizer->process());

    // The same live timeline throughout: a reset clears it in place.
    int reported = 0;
    const auto complete = diarizer->processComplete(samples, std::nullopt, true, true, [&](int64_t, int64_t, int64_t) { ++reported; });
    EXPECT_EQ(complete, timeline);
    EXPECT_EQ(reported, 1);
    // "Ada" outlives the reset inside processComplete() because the call above passed true for
    // keeping enrolled speakers.
    EXPECT_EQ(timeline->speakers().at(0)->name(), "Ada");
    diarizer->reset();
    EXPECT_EQ(diarizer->timeline(), timeline);
    EXPECT_EQ(timeline->numFrames(), 0);
    EXPECT_FALSE(diarizer->finalizeSession());
    diarizer->cleanup();
    EXPECT_FALSE(diarizer->isAvailable());
    EXPECT_FALSE(diarizer->modelFrameHz());
}
