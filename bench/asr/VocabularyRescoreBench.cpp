// Vocabulary rescoring of one 15 s window: 40 transcript words and 188 frames of 1025 CTC
// log-probabilities (made here: blank-dominated noise with the transcript's tokens planted
// over their words), against vocabularies of 10 and 500 generated terms, some of which the
// transcript misses by a letter or splits in two. One thread. Prints one JSON line per
// vocabulary: the time per window (goal with 500 terms: under 50 ms; its processor time
// too), and the shares of it spent in constrained CTC searches and in string similarity.
//
//   VocabularyRescoreBench [--runs N]
#include "bench/asr/CtcBenchSupport.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerText.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using namespace kelvane;
using ctcbench::blankId;
using ctcbench::classes;
using ctcbench::cpuSeconds;
using ctcbench::Random;

constexpr int frames = 188;
constexpr int wordCount = 40;
// About 0.0798 s per frame, so that the 188 frames cover the 15 s window.
constexpr double frameDuration = 15.0 / frames;

// "<unk>", "▁", a...z and "▁a"..."▁z"; the other classes up to the blank are never produced.
CtcTokenizer makeTokenizer() {
    // Ids 0 and 1 are the two special entries, 2 to 27 the letters and 28 to 53 the letters with
    // the word mark: "c" is 4 and "▁c" is 30.
    std::unordered_map<std::string, std::int64_t> vocab = {{"<unk>", 0}, {"\u2581", 1}};
    std::vector<std::pair<std::string, std::string>> merges;
    for (int c = 0; c < 26; ++c) {
        const std::string letter(1, static_cast<char>('a' + c));
        vocab[letter] = 2 + c;
        vocab["\u2581" + letter] = 28 + c;
        // The only merges join the word mark to a letter. Letters never merge with each other, so
        // longer words give longer token sequences.
        merges.emplace_back("\u2581", letter);
    }
    return CtcTokenizer(
        std::make_shared<const BpeTokenizer>(std::move(vocab), std::move(merges), std::unordered_map<std::string, std::int64_t>{}));
}

// Draws the length first, both limits included, then adds syllables until it is reached and cuts
// off the rest: for length 5, "ven" and "tri" become "ventr". `minLength` must not exceed
// `maxLength`.
std::string pseudoWord(Random& random, int minLength, int maxLength) {
    static const char* syllables[] = {"ka",  "ze",  "tri", "lo", "ven", "mar", "so", "qui",
                                      "bel", "dra", "nu",  "xo", "pel", "ri",  "ta", "gon"};
    std::string word;
    const int length = minLength + random.below(maxLength - minLength + 1);
    while (static_cast<int>(word.size()) < length) word += syllables[random.below(16)];
    return word.substr(0, static_cast<std::size_t>(length));
}

// The three members describe the same words in the same order, so a word's timing must match the
// frames where its tokens were planted.
struct Window {
    std::string transcript;
    std::vector<TokenTiming> timings;
    CtcLogProbMatrix logProbs;
};

// The transcript: plain words, with near misses of the first terms (one letter changed, or
// split in two) every few words.
Window makeWindow(const std::vector<std::string>& termTexts, const CtcTokenizer& tokenizer, Random& random) {
    std::vector<std::string> words;
    // Terms are taken in order and each is used at most once. When they run out, the picks that
    // would have used one fall through to plain words.
    std::size_t nextTerm = 0;
    while (static_cast<int>(words.size()) < wordCount) {
        const int kind = random.below(6);
        if (kind == 0 && nextTerm < termTexts.size()) {
            std::string miss = termTexts[nextTerm++];
            miss[miss.size() / 2] = static_cast<char>('a' + random.below(26));
            words.push_back(miss);
        } else if (kind == 1 && nextTerm < termTexts.size() && static_cast<int>(words.size()) + 2 <= wordCount) {
            // A split adds two words, so the condition asks for two free places. Without it the
            // list could end at 41 words; with 39 already there a plain word is added instead.
            const std::string& t = termTexts[nextTerm++];
            words.push_back(t.substr(0, t.size() / 2));
            words.push_back(t.substr(t.size() / 2));
        } else {
            words.push_back(pseudoWord(random, 3, 8));
        }
    }
    Window window;
    window.logProbs.assign(frames, std::vector<float>(classes));
    for (auto& row : window.logProbs) {
        for (float& v : row) v = random.uniform(-14.0f, -8.0f);
        row[blankId] = -0.05f;
    }
    // 4.7 frames per word. Cutting to whole frames gives word 0 frames 0 to 3, word 1 frames 4 to
    // 8 and the last word 183 to 187, so the words touch without gaps or overlap.
    const double perWord = static_cast<double>(frames) / wordCount;
    for (int w = 0; w < wordCount; ++w) {
        const int first = static_cast<int>(w * perWord);
        const int last = static_cast<int>((w + 1) * perWord) - 1;
        window.transcript += (w ? " " : "") + words[static_cast<std::size_t>(w)];
        // One timing per word. The end uses `last + 1`, which makes it equal to the next word's
        // start: word 0 runs from 0 to 4 frames, about 0.32 s.
        window.timings.push_back(
            {" " + words[static_cast<std::size_t>(w)], 0, first * frameDuration, (last + 1) * frameDuration, 1.0f});
        // The word's tokens, squeezed into its frames where they do not fit.
        const auto tokens = tokenizer.encode(words[static_cast<std::size_t>(w)]);
        const int span = last - first + 1;
        for (int f = 0; f < span; ++f) {
            // Spreads the tokens over the span by whole-number division. Three tokens over five
            // frames give indices 0, 0, 1, 1, 2; eight over four frames give 0, 2, 4, 6, so every
            // second one is left out.
            const auto token = tokens[static_cast<std::size_t>(f) * tokens.size() / static_cast<std::size_t>(span)];
            auto& row = window.logProbs[static_cast<std::size_t>(first + f)];
            // The blank has to drop below the planted token's -0.1, or it would still win the
            // frame with its -0.05.
            row[blankId] = -3.0f;
            row[static_cast<std::size_t>(token)] = -0.1f;
        }
    }
    return window;
}

void run(std::size_t termCount, int runs) {
    // The seed depends only on the term count, so repeated runs of the program measure the same
    // vocabulary and transcript.
    Random random(0x5eed + termCount);
    const auto tokenizer = makeTokenizer();
    std::vector<std::string> texts;
    std::vector<CustomVocabularyTerm> terms;
    while (texts.size() < termCount) {
        const std::string text = pseudoWord(random, 6, 11);
        // A repeated word is dropped and drawn again, so the loop ends with exactly `termCount`
        // different terms.
        if (std::find(texts.begin(), texts.end(), text) != texts.end()) continue;
        texts.push_back(text);
        // The term's ids come from the same tokenizer that plants the transcript's tokens, so both
        // refer to the same columns of the score matrix.
        terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, tokenizer.encode(text));
    }
    const Window window = makeWindow(texts, tokenizer, random);
    // The spotter gets no models, since the rescoring below is handed finished log-probabilities
    // from makeWindow.
    const CtcKeywordSpotter spotter(CtcModels(nullptr, nullptr, CtcModels::defaultConfiguration(), {}, CtcModelVariant::ctc110m),
                                    blankId);

    const auto buildStart = Clock::now();
    const VocabularyRescorer rescorer(spotter, CustomVocabularyContext(terms, 0.5f, -12.0f, 0.52f, 0.54f, 3),
                                      VocabularyRescorer::Config{}, tokenizer);
    const double buildSeconds = std::chrono::duration<double>(Clock::now() - buildStart).count();

    const auto rescoreOnce = [&] {
        return rescorer.ctcTokenRescore(window.transcript, window.timings, window.logProbs, frameDuration, 4.5f, 0.5, 0.55f);
    };
    rescoreOnce(); // warm-up
    std::vector<double> wall;
    // Read after the warm-up, so the first call stays out of both figures. Processor time is
    // reported as a mean over the runs, wall time as a median.
    const double cpuStart = cpuSeconds();
    std::size_t replacements = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        replacements = rescoreOnce().replacements.size();
        wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double cpuPerRun = (cpuSeconds() - cpuStart) / runs;
    std::sort(wall.begin(), wall.end());

    // The profile is shared state reached by reference. It is switched on for one extra run, which
    // keeps the cost of profiling out of the times above. The reset must come before `enabled` is
    // set, because it overwrites the whole object.
    auto& profile = rescorertext::profile();
    profile = {};
    profile.enabled = true;
    const auto start = Clock::now();
    rescoreOnce();
    // The shares are divided by this run's own time, not by the median, and are fractions: 10 ms
    // of searches in a 40 ms run print as 0.25.
    const double profiled = std::chrono::duration<double>(Clock::now() - start).count();
    profile.enabled = false;

    // With the sorted times, index size / 2 is the median, or the upper of the two middle values:
    // the 11th smallest of 20. It is valid because main keeps `runs` at 1 or more.
    std::printf("{\"bench\":\"VocabularyRescore\",\"terms\":%zu,\"words\":%d,\"frames\":%d,\"classes\":%d,\"runs\":%d,"
                "\"medianMs\":%.3f,\"cpuMs\":%.3f,\"goalMs\":50,\"buildMs\":%.3f,\"replacements\":%zu,"
                "\"ctcSearches\":%lld,\"ctcShare\":%.3f,\"similarities\":%lld,\"similarityShare\":%.3f}\n",
                termCount, wordCount, frames, classes, runs, wall[wall.size() / 2] * 1e3, cpuPerRun * 1e3, buildSeconds * 1e3,
                replacements, profile.ctcSearches, profile.ctcSeconds / profiled, profile.similarities,
                profile.similaritySeconds / profiled);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    int runs = 20;
    for (int i = 1; i + 1 < argc; ++i) {
        // A value that is not a number, zero or a negative one becomes 1, which the division by
        // `runs` and the median both rely on.
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    }
    run(10, runs);
    run(500, runs);
    return 0;
}
