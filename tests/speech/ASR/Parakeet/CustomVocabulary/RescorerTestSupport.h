#pragma once

// Rescorers over the fixture's tokenizer and hand-made CTC matrices: a token is "heard" in
// a frame when its log-probability there is 0 and every other class is at -100.
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "tests/speech/ASR/Parakeet/CustomVocabulary/VocabularyTestSupport.h"
#include "tests/speech/ASR/Parakeet/support/CtcFixtures.h"
#include "tests/support/Subprocess.h"

#include <map>
#include <string>
#include <vector>

namespace kelvane::rescorertest {

inline constexpr float heard = 0.0f;
inline constexpr float unheard = -100.0f;
// The fixture's matrices are read with this many seconds per frame.
inline constexpr double frameDuration = 0.08;

// Frames where nothing but the blank is heard.
inline CtcLogProbMatrix silence(std::size_t frames) {
    std::vector<float> row(ctcfixture::classes, unheard);
    row[ctcfixture::blankId] = heard;
    return CtcLogProbMatrix(frames, row);
}

// `tokens` heard one per frame from `firstFrame` on.
inline void plant(CtcLogProbMatrix& matrix, std::size_t firstFrame, const std::vector<std::int64_t>& tokens) {
    for (std::size_t k = 0; k < tokens.size() && firstFrame + k < matrix.size(); ++k) {
        auto& row = matrix[firstFrame + k];
        std::fill(row.begin(), row.end(), unheard);
        row[static_cast<std::size_t>(tokens[k])] = heard;
    }
}

// A word per token: " word" from frame `first` to `last` (inclusive).
struct SpokenWord {
    std::string word;
    std::size_t first;
    std::size_t last;
};

inline std::vector<TokenTiming> timings(const std::vector<SpokenWord>& words, double secondsPerFrame = frameDuration) {
    std::vector<TokenTiming> result;
    for (const auto& w : words) {
        result.push_back({" " + w.word, 0, static_cast<double>(w.first) * secondsPerFrame,
                          static_cast<double>(w.last + 1) * secondsPerFrame, 1.0f});
    }
    return result;
}

// The fixture's tokenizer.json in a folder of its own.
class TokenizerFolder {
public:
    TokenizerFolder() { vocabtest::writeFile(std::filesystem::path(dir_.path()) / "tokenizer.json", ctcfixture::tokenizerJson()); }
    std::filesystem::path path() const { return dir_.path(); }
    CtcTokenizer tokenizer() const { return CtcTokenizer::load(path()); }

private:
    tolvek::testing::TempDir dir_;
};

inline CtcKeywordSpotter modelessSpotter() {
    return CtcKeywordSpotter(CtcModels(nullptr, nullptr, CtcModels::defaultConfiguration(), {}, CtcModelVariant::ctc110m),
                             ctcfixture::blankId);
}

inline CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms, std::int64_t minTermLength = 3) {
    return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, minTermLength);
}

// A term carrying its CTC ids (lower-cased text through the tokenizer).
inline CustomVocabularyTerm term(const CtcTokenizer& tokenizer, const std::string& text,
                                 std::optional<std::vector<std::string>> aliases = {}, std::optional<float> minSimilarity = {}) {
    std::string lower;
    for (const char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return CustomVocabularyTerm(text, std::nullopt, std::move(aliases), std::nullopt, tokenizer.encode(lower), minSimilarity);
}

} // namespace kelvane::rescorertest
