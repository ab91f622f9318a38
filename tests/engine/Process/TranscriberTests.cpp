/*
 * Feeds hand-made token timings to Transcriber::words and checks the words, the reported issues
 * and the error text. Each test goes through wordsOf, which gathers all three, so a repaired input
 * shows as words plus an issue and a refused one as an error.
 */
#include "engine/Process/ProcessError.h"
#include "engine/Process/Transcriber.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolvek::engine;
using kelvane::TokenTiming;
using tolvek::protocol::Word;

namespace {

TokenTiming token(const std::string& text, double start, double end) { return {text, 1, start, end, 0.9f}; }

struct Outcome {
    std::vector<Word> words;
    std::vector<std::string> issues;
    std::string error;
};

// A ProcessError leaves `words` empty, as the assignment never completes, while issues reported
// before the throw are kept. An empty `error` therefore means the timings were accepted.
Outcome wordsOf(const std::vector<TokenTiming>& timings) {
    Outcome outcome;
    try {
        outcome.words = Transcriber::words(timings, [&](const std::string& issue) { outcome.issues.push_back(issue); });
    } catch (const ProcessError& error) {
        outcome.error = error.what();
    }
    return outcome;
}

} // namespace

TEST(Transcriber, BuildsWordsAndRepairsSmallBackwardSteps) {
    // The second start is raised to 1.0, the previous start, and not to 1.4, the previous end:
    // neighbouring words may still overlap.
    const auto outcome = wordsOf({token(" a", 1.0, 1.4), token(" b", 0.9, 1.5)});
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.words, (std::vector<Word>{{"a", 1.0, 1.4}, {"b", 1.0, 1.5}}));
    ASSERT_EQ(outcome.issues.size(), 1u);
    EXPECT_EQ(outcome.issues[0], "ASR returned non-monotonic word timings: pair index 0, previous start 1.0, end 1.4, "
                                 "next start 0.9, end 1.5, total violations 1; clamped adjacent timing jitter");
}

TEST(Transcriber, RefusesUnusableTimings) {
    struct Case {
        std::vector<TokenTiming> timings;
        std::string error;
    };
    // A step back of 1.0 s is refused, where the 0.1 s step above is repaired.
    const Case cases[] = {
        {{token(" a", 5.0, 5.4), token(" b", 4.0, 4.3)},
         "ASR returned non-monotonic word timings: pair index 0, previous start 5.0, end 5.4, next start 4.0, end 4.3, "
         "total violations 1"},
        {{token("<unk>", -1.0, 0.5)}, "ASR returned invalid word timings"},
        {{token(" a", 1.0, NAN)}, "ASR returned invalid word timings"},
        {{token(" a", 2.0, 1.0)}, "ASR returned invalid word timings"},
    };
    for (const auto& c : cases) EXPECT_EQ(wordsOf(c.timings).error, c.error);
    // Blanks and padding are not held to the rule.
    EXPECT_EQ(wordsOf({token("<blank>", -1.0, 0.0), token(" a", 0.0, 0.2)}).words, (std::vector<Word>{{"a", 0.0, 0.2}}));
}

TEST(Transcriber, CutsWordsLongerThanTwoSeconds) {
    // The first word lasts 3.0 s and the third 2.5 s, so both end 2.0 s after their start; one
    // issue covers the two.
    const auto outcome = wordsOf({token(" a", 0.0, 3.0), token(" b", 3.0, 3.5), token(" c", 4.0, 6.5)});
    EXPECT_EQ(outcome.words, (std::vector<Word>{{"a", 0.0, 2.0}, {"b", 3.0, 3.5}, {"c", 4.0, 6.0}}));
    ASSERT_EQ(outcome.issues.size(), 1u);
    EXPECT_EQ(outcome.issues[0], "ASR returned implausible word durations: 2 words over 2.0 s, longest 3.0 s at 0.0 s; clamped");
}
