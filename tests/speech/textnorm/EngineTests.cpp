#include "speech/textnorm/Grammar.h"
#include "tests/speech/textnorm/Machines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace textnorm {
namespace {

using namespace textnorm::testing;

std::optional<std::string> run(const FstData& f, const std::string& text) {
    Grammar g(f);
    return engine::apply(g, text);
}

// Two routes of equal cost: "a" written as x through one state or as y through another,
// both then reading "b" into the same final state. The route relaxed first keeps the final
// state. Epsilon removal rebuilds the start state's arc list in reverse, so the depth-first
// search finishes the first-listed route first and relaxes the last-listed one first: it wins.
TEST(EngineApply, EqualCostPathsKeepTheEarlierRelaxation) {
    for (bool xFirst : {true, false}) {
        FstData f;
        f.start = addState(f);
        int viaX = addState(f), viaY = addState(f), end = addState(f, 0.0f);
        if (xFirst) {
            addArc(f, 0, 'a', 'x', 1.0f, viaX);
            addArc(f, 0, 'a', 'y', 1.0f, viaY);
        } else {
            addArc(f, 0, 'a', 'y', 1.0f, viaY);
            addArc(f, 0, 'a', 'x', 1.0f, viaX);
        }
        addArc(f, viaX, 'b', 0, 0.5f, end);
        addArc(f, viaY, 'b', 0, 0.5f, end);
        EXPECT_EQ(run(f, "ab"), xFirst ? "y" : "x");
    }
}

// Two routes whose costs are equal sums in a different order. Added in floats to the cost of
// what was read before, they rounded apart, one way or the other by the length of that text:
// a sentence then read otherwise at the start of a document than further in.
TEST(EngineApply, EqualCostRoutesAreChosenAlikeWhateverWasReadBefore) {
    FstData f;
    f.start = addState(f);
    int viaX = addState(f), viaY = addState(f), end = addState(f, 0.0f);
    addArc(f, 0, 'p', 'p', 0.1f, 0);
    addArc(f, 0, 'q', 'q', 0.37f, 0);
    addArc(f, 0, 'a', 'x', 0.01f, viaX);
    addArc(f, 0, 'a', 'y', 0.5f, viaY);
    addArc(f, viaX, 'b', 0, 0.5f, end);
    addArc(f, viaY, 'b', 0, 0.01f, end);
    const auto alone = run(f, "ab");
    ASSERT_TRUE(alone.has_value());
    std::string before;
    for (int k = 0; k < 400; ++k) {
        before += "pq"[k % 3 == 0];
        const auto read = run(f, before + "ab");
        ASSERT_TRUE(read.has_value());
        ASSERT_EQ(read->back(), alone->back()) << before.size() << " bytes before";
    }
}

// Two final states with the same total: the lower-numbered state of the composed machine
// wins, and that numbering follows the grammar's arc order, not its state numbers.
TEST(EngineApply, EqualFinalTotalsKeepTheLowerComposedState) {
    FstData f;
    f.start = addState(f);
    int high = addState(f, 0.25f), low = addState(f, 0.75f);
    addArc(f, 0, 'a', 'x', 0.75f, low);  // composed state 1, total 1.5
    addArc(f, 0, 'a', 'y', 1.25f, high); // composed state 2, total 1.5
    EXPECT_EQ(run(f, "a"), "x");
}

TEST(EngineApply, TakesTheCheapestPathWithNegativeWeights) {
    FstData f;
    f.start = addState(f);
    int end = addState(f, 0.0f);
    addArc(f, 0, 'a', 'x', 0.001f, end);
    addArc(f, 0, 'a', 'y', -1000.0f, end);
    addArc(f, 0, 'a', 'z', 100.0f, end);
    EXPECT_EQ(run(f, "a"), "y");
}

TEST(EngineApply, DecodesALoneContinuationByteAsReplacementCharacter) {
    FstData f;
    f.start = addState(f);
    int mid = addState(f), end = addState(f, 0.0f);
    addArc(f, 0, 'a', 'o', 0.0f, mid);
    addArc(f, mid, 0, 0x80, 0.0f, end);
    EXPECT_EQ(run(f, "a"), "o\xEF\xBF\xBD");
}

TEST(EngineApply, EmptyTextAndTextOutsideTheDomain) {
    const FstData ab = linear("ab", "cd");
    EXPECT_EQ(run(ab, "ab"), "cd");
    EXPECT_EQ(run(ab, ""), std::nullopt);
    EXPECT_EQ(run(ab, "abc"), std::nullopt);
    EXPECT_EQ(run(ab, "b"), std::nullopt);
    // Only an output for empty input makes empty text give a result.
    EXPECT_EQ(run(linear("", "z"), ""), "z");
    // A path with an empty output is no result.
    EXPECT_EQ(run(linear("ab", ""), "ab"), std::nullopt);
    // Multi-byte text goes through byte by byte.
    EXPECT_EQ(run(linear("\xC3\xA9", "\xE2\x82\xAC"), "\xC3\xA9"), "\xE2\x82\xAC");
}

TEST(EngineApply, PassThroughGrammarGivesNothing) {
    FstData f;
    f.start = addState(f);
    EXPECT_EQ(run(f, "anything"), std::nullopt);
    EXPECT_EQ(run(f, ""), std::nullopt);
    FstData noStart;
    addState(noStart, 0.0f);
    EXPECT_EQ(run(noStart, "a"), std::nullopt);
}

// The direct composition must give what the library's own composition gives, ties included:
// small random machines with ε arcs (ε cycles too, which take the library's epsilon removal),
// parallel arcs, equal costs, negative and inexact weights, arc lists in and out of label
// order, texts in and out of the domain.
TEST(EngineApply, DirectCompositionAgreesWithTheLibrary) {
    std::mt19937 rng(54);
    // 0.3000001 and 1e-7 make routes that differ by less than epsilon removal's tolerance.
    const float weights[] = {0.0f, 0.5f, 1.0f, 0.1f, 0.2f, 0.3f, 0.3000001f, 1e-7f, -0.5f};
    int outputs = 0;
    for (int round = 0; round < 3000; ++round) {
        FstData f;
        const int states = 1 + int(rng() % 7);
        // Negative weights only where ε arcs go forward, so no ε cycle has a negative cost.
        const bool negative = rng() % 2 == 0;
        for (int s = 0; s < states; ++s) addState(f, rng() % 3 == 0 ? weights[rng() % 8] : kNotFinal);
        f.start = rng() % 20 == 0 ? -1 : int(rng() % unsigned(states));
        const int arcs = int(rng() % unsigned(3 * states + 1));
        for (int k = 0; k < arcs; ++k) {
            const int from = int(rng() % unsigned(states));
            int to = int(rng() % unsigned(states));
            int in = rng() % 3 == 0 ? 0 : "ab"[rng() % 2];
            if (in == 0 && negative && to <= from) {
                if (from + 1 < states) to = from + 1 + int(rng() % unsigned(states - from - 1));
                else in = 'a';
            }
            const int out = rng() % 3 == 0 ? 0 : "xyz"[rng() % 3];
            addArc(f, from, in, out, weights[rng() % (negative ? 9 : 8)], to);
        }
        if (rng() % 2)
            for (auto& s : f.states)
                std::stable_sort(s.arcs.begin(), s.arcs.end(), [](const FstArc& a, const FstArc& b) { return a.ilabel < b.ilabel; });
        Grammar g(f);
        for (int t = 0; t < 6; ++t) {
            std::string text;
            for (int len = int(rng() % 5); len > 0; --len) text += "ab"[rng() % 2];
            const auto expected = engine::applyThroughLibrary(g, text);
            outputs += expected.has_value();
            ASSERT_EQ(engine::apply(g, text), expected) << "round " << round << " text " << text;
        }
    }
    EXPECT_GT(outputs, 1500); // the rounds exercise real paths, not only empty results
}

// The composition skips a state that cannot read the next two bytes, judged by a sieve of
// hashed byte pairs: over machines reading many different bytes (so that pairs share sieve
// bits), and texts read along the machines' own paths, it still gives what the library gives.
TEST(EngineApply, LookingTwoBytesAheadDropsNoPath) {
    std::mt19937 rng(77);
    std::vector<int> bytes;
    for (int b = 1; b < 256; b += 3) bytes.push_back(b);
    int outputs = 0;
    for (int round = 0; round < 400; ++round) {
        FstData f;
        const int states = 2 + int(rng() % 12);
        for (int s = 0; s < states; ++s) addState(f, rng() % 4 == 0 ? 0.0f : kNotFinal);
        f.start = 0;
        for (int k = 0; k < 4 * states; ++k) {
            const int from = int(rng() % unsigned(states)), to = int(rng() % unsigned(states));
            // ε arcs only forward, so that the machine has no ε cycle.
            const int in = rng() % 5 == 0 && to > from ? 0 : bytes[rng() % bytes.size()];
            addArc(f, from, in, 'a' + int(rng() % 26), float(rng() % 4) * 0.5f, to);
        }
        for (auto& s : f.states)
            std::stable_sort(s.arcs.begin(), s.arcs.end(), [](const FstArc& a, const FstArc& b) { return a.ilabel < b.ilabel; });
        Grammar g(f);
        for (int t = 0; t < 20; ++t) {
            // A walk along the arcs, its last byte sometimes changed.
            std::string text;
            int s = 0;
            for (int len = int(rng() % 9); len > 0; --len) {
                const auto& arcs = f.states[std::size_t(s)].arcs;
                if (arcs.empty()) break;
                const auto& a = arcs[rng() % arcs.size()];
                if (a.ilabel != 0) text += char(a.ilabel);
                s = a.nextstate;
            }
            if (!text.empty() && rng() % 4 == 0) text.back() = char(bytes[rng() % bytes.size()]);
            const auto expected = engine::applyThroughLibrary(g, text);
            outputs += expected.has_value();
            ASSERT_EQ(engine::apply(g, text), expected) << "round " << round << " text " << text;
        }
    }
    EXPECT_GT(outputs, 1000);
}

} // namespace
} // namespace textnorm
