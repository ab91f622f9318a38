#pragma once

#include "speech/Shared/ASRPerformanceMetrics.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// One recognised token with its place in the input audio.
struct TokenTiming {
    std::string token; // vocabulary piece, each word-start mark replaced by a space
    int tokenId = 0;
    double startTime = 0; // seconds from the start of the input
    double endTime = 0;   // seconds
    float confidence = 0; // 0...1

    nlohmann::ordered_json toJSON() const;
    // Throws nlohmann::json::exception for a missing key or a value of the wrong type.
    static TokenTiming fromJSON(const nlohmann::json& json);
    friend bool operator==(const TokenTiming&, const TokenTiming&) = default;
};

struct WordTiming {
    std::string word;
    double startTime = 0; // seconds
    double endTime = 0;   // seconds

    nlohmann::ordered_json toJSON() const;
    static WordTiming fromJSON(const nlohmann::json& json);
    friend bool operator==(const WordTiming&, const WordTiming&) = default;
};

// A transcription.
struct ASRResult {
    std::string text;
    float confidence = 0;      // of the whole transcript, 0.1...1
    double duration = 0;       // seconds of input audio (before any zero-fill)
    double processingTime = 0; // seconds of wall-clock time spent
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // Multiple of real time: duration / processingTime in single precision.
    float rtfx() const;
    ASRResult withRescoring(std::string text, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;

    // Keys named as the fields, in field order; the optional ones only when present.
    nlohmann::ordered_json toJSON() const;
    // The first four keys are required; throws nlohmann::json::exception otherwise.
    static ASRResult fromJSON(const nlohmann::json& json);
};

// Groups tokens into words: a token whose text starts with the word mark "▁" or a space
// opens a word, any other token continues the open one. "<blank>", "<pad>" and empty
// tokens are skipped.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

} // namespace kelvane
