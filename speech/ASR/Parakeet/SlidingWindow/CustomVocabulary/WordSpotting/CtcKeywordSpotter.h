#pragma once

#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcLogProbs.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"
#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kelvane {

// Finds where, and how well, each term of a custom vocabulary is spoken: runs the CTC
// models over 16 kHz audio into a matrix of log-probabilities (15 s windows; longer audio
// in windows every 13 s whose 2 s overlaps are averaged) and aligns each term's CTC tokens
// against it (CtcDPAlgorithm). A detection's score is its best path log-probability per
// token that is not a wildcard: 0 at best, negative otherwise.
//
// An immutable value; calls may run at once on one spotter (the models are shared and
// read-only). Each call has at most one prediction in flight.
class CtcKeywordSpotter {
public:
    // One occurrence of a term. Frames are rows of the matrix searched; `endFrame` is one
    // past the last frame in which a token of the term was emitted. `startFrame` is the
    // last frame of the term's first token (see CtcDPAlgorithm), so `startTime` is late
    // by that token's duration less one frame.
    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score;
        int totalFrames;
        int startFrame;
        int endFrame;
        double startTime; // startFrame x frame duration, seconds
        double endTime;   // endFrame x frame duration, seconds
    };

    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections; // by term in vocabulary order, then by start frame
        CtcLogProbMatrix logProbs;                // the matrix searched
        double frameDuration = 0;                 // seconds per row
        int totalFrames = 0;                      // rows
    };

    struct ConstrainedSpot {
        float score;
        int startFrame;
        int endFrame;
    };

    CtcKeywordSpotter(CtcModels models, int blankId);

    // Infers the matrix (none for no samples; one pass up to 240000 samples; chunks above)
    // and searches every term in it. `minScore`: the threshold, relaxed by 1 per token
    // beyond 3; absent, -15 for every term. Throws ASRError::processingFailed or the
    // models' errors.
    SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // The search over a matrix already computed (taken over into the result).
    SpotKeywordsResult spotKeywordsFromLogProbs(CtcLogProbMatrix logProbs, double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // The best alignment of one keyword ending inside frames [searchStartFrame,
    // searchEndFrame) (clamped to the matrix), with frames of the whole matrix; -inf with
    // both frames at the clamped start when nothing fits. No threshold applies.
    ConstrainedSpot ctcWordSpotConstrained(const CtcLogProbMatrix& logProbs, const std::vector<std::int64_t>& keywordTokens,
                                           int searchStartFrame, int searchEndFrame) const;

    // Each row normalised as the inference does: divided by `temperature` unless it is 1,
    // log-softmax, then `blankBias` subtracted from column `blankId` when not 0.
    static CtcLogProbMatrix applyLogSoftmax(const CtcLogProbMatrix& rawLogits, int blankId, float temperature, float blankBias);

    const CtcModels& models() const { return models_; }
    int blankId() const { return blankId_; }
    static constexpr int sampleRate = 16000;          // Hz
    static constexpr int maxModelSamples = 240000;    // samples of one model window (15 s)
    static constexpr int chunkOverlapSamples = 32000; // overlap of consecutive windows (2 s)
    static constexpr bool debugMode = false;
    static constexpr float temperature = ContextBiasingConstants::ctcTemperature;
    static constexpr float blankBias = ContextBiasingConstants::blankBias;

    // Category "CtcKeywordSpotter".
    static const AppLogger& logger();

private:
    struct CtcLogProbResult {
        CtcLogProbMatrix logProbs;
        double frameDuration = 0;
        int totalFrames = 0;
        std::int64_t audioSamplesUsed = 0;
    };

    CtcLogProbResult computeLogProbsChunked(const std::vector<float>& audioSamples) const;
    CtcLogProbResult computeWithStagedModels(const float* samples, std::size_t count) const;
    tolvek::ml::MLMultiArray prepareAudioArray(const float* samples, std::size_t count, std::int32_t& validSamples) const;
    CtcLogProbMatrix makeLogProbs(const tolvek::ml::MLMultiArray& output, bool probabilities) const;
    std::vector<KeywordDetection> searchTerms(const CtcLogProbMatrix& logProbs, double frameDuration,
                                              const CustomVocabularyContext& customVocabulary, std::optional<float> minScore) const;

    CtcModels models_;
    int blankId_;
};

} // namespace kelvane
