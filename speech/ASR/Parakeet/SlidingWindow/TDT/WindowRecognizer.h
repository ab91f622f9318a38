#pragma once

#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtWindowOptions.h"

#include <optional>
#include <vector>

namespace kelvane {

struct WindowInferenceResult {
    TdtHypothesis hypothesis;
    int encoderSequenceLength = 0; // valid encoder frames the encoder reported
};

// Recognition of one model window, from samples to a hypothesis. The recognizer manager
// is the implementation; chunking and seam repair need nothing else of it per window.
class WindowRecognizer {
public:
    virtual ~WindowRecognizer() = default;

    // `samples` is the window already filled to its final length; `originalLength` the
    // meaningful samples at its start (all when absent); `actualAudioFrames` the frames of
    // real audio (ceil(originalLength / 1280) when absent). The decoder reads and updates
    // `decoderState`.
    virtual WindowInferenceResult executeMLInferenceWithTimings(const std::vector<float>& samples, std::optional<int> originalLength,
                                                                std::optional<int> actualAudioFrames, TdtDecoderState& decoderState,
                                                                const TdtWindowOptions& options) = 0;
};

} // namespace kelvane
