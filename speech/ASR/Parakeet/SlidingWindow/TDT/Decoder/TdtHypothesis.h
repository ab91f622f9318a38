#pragma once

#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"

#include <optional>
#include <vector>

namespace kelvane {

// What decoding one window produced. The four lists have one entry per recorded token.
struct TdtHypothesis {
    float score = 0;                         // sum of the recorded confidences
    std::vector<int> ySequence;              // token ids in emission order
    std::optional<TdtDecoderState> decState; // state whose arrays the window's decoder runs wrote
    std::vector<int> timestamps;             // global encoder frame of each token
    std::vector<int> tokenDurations;         // frames
    std::vector<float> tokenConfidences;     // 0...1
    std::optional<int> lastToken;            // last emitted token, recorded or not

    TdtHypothesis() = default;
    explicit TdtHypothesis(std::optional<TdtDecoderState> state) : decState(std::move(state)) {}
};

} // namespace kelvane
