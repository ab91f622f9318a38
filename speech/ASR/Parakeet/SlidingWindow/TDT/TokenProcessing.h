#pragma once

#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/TokenVocabulary.h"
#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Turning decoded token ids into text, timings and one confidence; removing the tokens two
// overlapping windows both decoded. The recognizer manager's operations of the same names
// delegate here.
namespace kelvane::TokenProcessing {

// The frames subtracted from every token frame before it becomes a time: the whole text of
// TDT_EMISSION_DELAY_FRAMES as a decimal integer, else 1. Read at every call.
std::int64_t emissionDelayFrames();

// A piece as timing text: every "▁" becomes one space.
std::string normalizedTimingToken(std::string piece);

// Pieces concatenated, "▁" as spaces, trimmed of spaces and tabs; unknown ids vanish.
std::string convertTokensToText(const TokenVocabulary& vocabulary, const std::vector<int>& ids);

// Empty once white space and newlines are trimmed.
bool isBlankText(std::string_view text);

// One timing per token, sorted by frame (stably), at 0.08 s per frame less the emission
// delay. Empty when the frame or confidence list disagrees with the ids in length. An empty
// duration list means durations are unknown: a token then ends where the next begins.
std::vector<TokenTiming> createTokenTimings(const TokenVocabulary& vocabulary, const std::vector<int>& ids,
                                            const std::vector<int>& timestamps, const std::vector<float>& confidences,
                                            const std::vector<int>& tokenDurations);

// The mean token confidence within [0.1, 1]; 0.1 for an empty transcript, 0.5 (with a
// warning) when the confidences do not match the tokens.
float calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences, const AppLogger& logger);

struct DeduplicationResult {
    std::vector<int> deduped;
    int removedCount = 0;
};

// Drops from the head of `current` the tokens that repeat the tail of `previous`: a
// punctuation token repeated across the seam, then an exact suffix/prefix overlap, else a
// run found near the boundary. Frames (when both lists have them) must agree within
// `frameTolerance`.
DeduplicationResult removeDuplicateTokenSequence(const std::vector<int>& previous, std::vector<int> current, int maxOverlap,
                                                 const std::optional<std::vector<int>>& previousTimestamps,
                                                 std::optional<std::vector<int>> currentTimestamps, int frameTolerance,
                                                 int boundarySearchFrames, const AppLogger& logger);

} // namespace kelvane::TokenProcessing
