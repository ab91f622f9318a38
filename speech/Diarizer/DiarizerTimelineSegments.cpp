// The timeline's segment detector: hysteresis over each slot's probabilities, with pads,
// a minimum run length and bridging of short gaps. Finalized frames advance each slot's
// SegmentScratch; tentative frames are evaluated from a copy, so the next step can replace
// them.

#include "speech/Diarizer/DiarizerTimeline.h"

namespace kelvane {

namespace {

float meanActivity(float sum, int64_t count) { return count >= 1 ? sum / static_cast<float>(count) : 0.0f; }

} // namespace

void DiarizerTimeline::emitSegment(int64_t slot, int64_t startFrame, int64_t endFrame, float activity, bool isFinalized,
                                   SegmentList& output) {
    DiarizerSegment segment(slot, startFrame, endFrame, isFinalized, config_.frameDurationSeconds, activity);
    if (config_.storeSegments) {
        auto it = speakers_.find(slot);
        if (it == speakers_.end()) {
            it = speakers_.emplace(slot, std::make_shared<DiarizerSpeaker>(std::string(), slot)).first;
        }
        if (isFinalized) {
            it->second->appendFinalized(segment);
        } else {
            it->second->appendTentative(segment);
        }
    }
    output.push_back(std::move(segment));
}

void DiarizerTimeline::updateSegments(const float* predictions, size_t count, bool isFinalized, bool addTrailingTentative,
                                      SegmentList& finalizedSegments, SegmentList& tentativeSegments) {
    if (count == 0 && !addTrailingTentative) return;
    const int64_t n = config_.numSpeakers;
    const auto frames = static_cast<int64_t>(count / static_cast<uint64_t>(n));
    const int64_t base = finalizedCursorFrame_;
    const int64_t blockEnd = base + frames;
    const int64_t padOn = config_.onsetPadFrames;
    const int64_t padOff = config_.offsetPadFrames;
    const int64_t pads = padOn + padOff;
    const int64_t minOn = config_.minFramesOn;
    const int64_t minOff = config_.minFramesOff;
    // A pending segment ending before this frame cannot take in a run that starts in a later
    // block: that run's padded start lies more than minOff frames after its end.
    const int64_t keepLimit = blockEnd - minOff - pads;
    const float onset = config_.onsetThreshold;
    const float offset = config_.offsetThreshold;
    const DiarizerActivityFunction act = evaluationFunction(config_.activityType);
    SegmentList& output = isFinalized ? finalizedSegments : tentativeSegments;

    for (int64_t slot = 0; slot < n; ++slot) {
        SegmentScratch state = scratches_[static_cast<size_t>(slot)];
        size_t position = static_cast<size_t>(slot);
        for (int64_t i = 0; i < frames; ++i, position += static_cast<size_t>(n)) {
            const int64_t frame = base + i;
            const float p = predictions[position];
            if (state.speaking) {
                if (p >= offset) {
                    state.unmergedActiveFrameCount += 1;
                    state.unmergedActivitySum += act(p);
                    continue;
                }
                // The run ends here (a NaN ends it too).
                const int64_t end = frame + padOff;
                state.speaking = false;
                if (end < state.unmergedStartFrame + pads + minOn) {
                    // Too short: dropped. A pending segment it had merged into is pending again.
                    state.hasSegment = state.endFrame >= state.startFrame + pads + minOn;
                } else {
                    state.activeFrameCount += state.unmergedActiveFrameCount;
                    state.activitySum += state.unmergedActivitySum;
                    state.endFrame = end;
                    state.hasSegment = true;
                }
            } else if (p > onset) {
                state.unmergedStartFrame = frame - padOn;
                state.unmergedActiveFrameCount = 1;
                state.unmergedActivitySum = act(p);
                state.speaking = true;
                if (state.hasSegment && state.endFrame + minOff < state.unmergedStartFrame) {
                    emitSegment(slot, state.startFrame, state.endFrame, meanActivity(state.activitySum, state.activeFrameCount),
                                isFinalized, output);
                    state.startFrame = state.unmergedStartFrame;
                    state.activitySum = 0.0f;
                    state.activeFrameCount = 0;
                } else if (!state.hasSegment) {
                    state.startFrame = state.unmergedStartFrame;
                }
                // Otherwise the gap is short enough: the run merges into the pending segment.
                state.hasSegment = false;
            }
        }

        if (isFinalized) {
            if (state.hasSegment && state.endFrame < keepLimit) {
                emitSegment(slot, state.startFrame, state.endFrame, meanActivity(state.activitySum, state.activeFrameCount), true,
                            output);
                state.hasSegment = false;
                state.activitySum = 0.0f;
                state.activeFrameCount = 0;
            }
            scratches_[static_cast<size_t>(slot)] = state;
            continue;
        }

        if (state.hasSegment) {
            emitSegment(slot, state.startFrame, state.endFrame, meanActivity(state.activitySum, state.activeFrameCount), false,
                        output);
        }
        if (state.speaking && addTrailingTentative) {
            const int64_t end = blockEnd + padOff;
            if (end < state.startFrame + pads + minOn) continue;
            if (end >= state.unmergedStartFrame + pads + minOn) {
                emitSegment(slot, state.startFrame, end,
                            meanActivity(state.activitySum + state.unmergedActivitySum,
                                         state.activeFrameCount + state.unmergedActiveFrameCount),
                            false, output);
            } else {
                // The current run is still too short to count: only what merged before it.
                emitSegment(slot, state.startFrame, state.endFrame, meanActivity(state.activitySum, state.activeFrameCount), false,
                            output);
            }
        }
    }
}

} // namespace kelvane
