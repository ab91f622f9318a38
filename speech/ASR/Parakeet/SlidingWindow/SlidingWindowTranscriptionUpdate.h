#pragma once

#include "speech/ASR/Parakeet/ASRResult.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvane {

// What the sliding-window recognizer reports for every window it decodes.
struct SlidingWindowTranscriptionUpdate {
    std::string text; // this window's text only, not the running transcript
    bool isConfirmed = false;
    float confidence = 0; // 0.1...1
    std::chrono::system_clock::time_point timestamp;
    std::vector<std::int64_t> tokenIds;    // the tokens this window adds; none an earlier window gave
    std::vector<TokenTiming> tokenTimings; // seconds from the start of the stream; may be empty

    // The text of every timing, in order.
    std::vector<std::string> tokens() const {
        std::vector<std::string> pieces;
        pieces.reserve(tokenTimings.size());
        for (const auto& timing : tokenTimings) pieces.push_back(timing.token);
        return pieces;
    }
};

} // namespace kelvane
