#pragma once

#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcDecodingError.h"
#include "speech/ASR/Parakeet/TokenVocabulary.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

// Text from the per-frame natural-log token probabilities of a CTC model: best-path
// decoding and prefix beam search with an optional word-bigram language model.
//
// Log-probabilities come as rows (row t holds every token id's value at frame t; the first
// row's length is the vocabulary size V and no row may be shorter) or as a multi-array
// [batch, T, V] of float32 or float16, read through its strides, of which the first batch
// item is decoded. Input that cannot be read that way throws CtcDecodingError.
namespace kelvane {

using CtcLogProbRows = std::vector<std::vector<float>>;

// One hypothesis of the beam search. (The search itself keeps the same fields with the
// prefixes in one shared tree and the pieces joined, so a frame copies no prefix.)
struct CtcBeam {
    std::vector<int> prefix;                                   // collapsed tokens: no blanks, repeats merged
    float pBlank = -std::numeric_limits<float>::infinity();    // paths giving `prefix` that end in a blank
    float pNonBlank = -std::numeric_limits<float>::infinity(); // paths giving `prefix` that end in its last token
    float lmScore = 0;                                         // weighted language-model scores and word bonuses
    std::vector<std::string> wordPieces;                       // pieces of the word being built, no boundary mark
    std::optional<std::string> prevWord;                       // the last finished word

    float totalAcoustic() const;
    float total() const { return totalAcoustic() + lmScore; }
    std::optional<int> lastToken() const { return prefix.empty() ? std::nullopt : std::optional(prefix.back()); }
};

// ln(e^a + e^b), exact when either side is negative infinity.
float logAddExp(float a, float b);

// Pieces of the ids joined ("▁" as a space; ids without a piece dropped), trimmed of
// Unicode space separators and tabs.
std::string decodeCtcTokenIds(const std::vector<int>& ids, const TokenVocabulary& vocabulary);

// The most likely token of each frame (the lowest id among equal values), repeats of the
// previous frame's token and blanks dropped.
std::string ctcGreedyDecode(const CtcLogProbRows& logProbs, const TokenVocabulary& vocabulary, int blankId);
std::string ctcGreedyDecode(const tolvek::ml::MLMultiArray& logProbs, const TokenVocabulary& vocabulary, int blankId);

// The best prefix of a CTC prefix beam search keeping `beamWidth` hypotheses per frame and
// trying the `tokenCandidates` most likely non-blank tokens of each frame. With `lm`, a
// word is scored when the next word's first piece arrives (and the last one at the end),
// adding wordBonus + lmWeight × its score.
std::string ctcBeamSearch(const CtcLogProbRows& logProbs, const TokenVocabulary& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int blankId, int tokenCandidates);
std::string ctcBeamSearch(const tolvek::ml::MLMultiArray& logProbs, const TokenVocabulary& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int blankId, int tokenCandidates);

} // namespace kelvane
