/*
 * Checks diarization error scoring: a table of reference and hypothesis segments with expected
 * scores, then the collar mask, invalid steps and collars, and segment equality and hashing.
 * Segments are scored on a grid of frameStep seconds and the results are in seconds, with der as
 * missed, false and confused time over reference speech. Hypothesis labels are matched to
 * reference labels, so the names themselves need not agree.
 */
#include "speech/Diarizer/DiarizationDER.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

using kelvane::DERSpeakerSegment;
namespace DER = kelvane::DiarizationDER;

namespace {

// mapping goes from hypothesis label to reference label, and a label without a partner is left
// out.
struct DERCase {
    const char* name;
    std::vector<DERSpeakerSegment> ref;
    std::vector<DERSpeakerSegment> hyp;
    double frameStep;
    double collar;
    double miss, falseAlarm, confusion, totalRefSpeech, der;
    std::map<std::string, std::string> mapping;
};

} // namespace

TEST(DiarizationDER, ScoresTheTableOfCases) {
    // With A at 0-4 s and X at 2-6 s, 2 s are missed and 2 s are false, so der is (2 + 2) / 4 = 1.
    // A collar of 1 drops frames 0, 7 and 8, leaving (1.5 + 1.5) / 3. With no reference speech der
    // stays 0, although the false alarm is counted.
    const std::vector<DERCase> cases = {
        {"both empty", {}, {}, 0.5, 0.0, 0, 0, 0, 0, 0, {}},
        {"perfect", {{"A", 0, 4}, {"B", 4, 8}}, {{"A", 0, 4}, {"B", 4, 8}}, 0.5, 0.0, 0, 0, 0, 8.0, 0.0, {{"A", "A"}, {"B", "B"}}},
        {"swapped labels cost nothing",
         {{"A", 0, 4}, {"B", 4, 8}},
         {{"s1", 0, 4}, {"s2", 4, 8}},
         0.5,
         0.0,
         0,
         0,
         0,
         8.0,
         0.0,
         {{"s1", "A"}, {"s2", "B"}}},
        {"one hypothesis over two references",
         {{"A", 0, 6}, {"B", 6, 8}},
         {{"X", 0, 8}},
         0.5,
         0.0,
         0,
         0,
         2.0,
         8.0,
         0.25,
         {{"X", "A"}}},
        {"missed and false speech", {{"A", 0, 4}}, {{"X", 2, 6}}, 0.5, 0.0, 2.0, 2.0, 0, 4.0, 1.0, {{"X", "A"}}},
        {"collar hides the boundary frames", {{"A", 0, 4}}, {{"X", 2, 6}}, 0.5, 1.0, 1.5, 1.5, 0, 3.0, 1.0, {{"X", "A"}}},
        {"no reference: false alarm only", {}, {{"X", 1, 3}}, 0.5, 0.0, 0, 2.0, 0, 0, 0.0, {}},
        {"all missed", {{"A", 1, 3}}, {}, 0.5, 0.0, 2.0, 0, 0, 2.0, 1.0, {}},
        // Y never meets B: the assignment pairs them, but Y stays unmapped and its
        // frames against B are confusion.
        {"a speaker that never overlaps stays unmapped",
         {{"A", 0, 4}, {"B", 4, 6}},
         {{"X", 0, 4}, {"Y", 6, 8}},
         0.5,
         0.0,
         4 * 0.5,
         4 * 0.5,
         0,
         6.0,
         4.0 / 6.0,
         {{"X", "A"}}},
        {"half-way boundaries round down", {{"A", 0.5, 2.5}}, {{"X", 0, 2}}, 1.0, 0.0, 0, 0, 0, 2.0, 0.0, {{"X", "A"}}},
        {"a reversed segment only registers its label",
         {{"A", 0, 2}, {"B", 5, 3}},
         {{"X", 0, 2}},
         0.5,
         0.0,
         0,
         0,
         0,
         2.0,
         0.0,
         {{"X", "A"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = DER::compute(c.ref, c.hyp, c.frameStep, c.collar);
        EXPECT_DOUBLE_EQ(r.miss, c.miss);
        EXPECT_DOUBLE_EQ(r.falseAlarm, c.falseAlarm);
        EXPECT_DOUBLE_EQ(r.confusion, c.confusion);
        EXPECT_DOUBLE_EQ(r.totalRefSpeech, c.totalRefSpeech);
        EXPECT_DOUBLE_EQ(r.der, c.der);
        EXPECT_EQ(r.mapping, c.mapping);
    }
}

TEST(DiarizationDER, CollarMaskCoversHalfTheCollarOnEachSideOfEveryBoundary) {
    const auto mask = DER::collarMask({{"A", 0, 4}}, 13, 0.5, 1.0);
    std::vector<bool> expected(13, true);
    // Half the collar is one frame of 0.5 s. The boundary at 0 s removes frame 0 and the one at 4
    // s removes frames 7 and 8.
    expected[0] = expected[7] = expected[8] = false;
    EXPECT_EQ(mask, expected);
    EXPECT_EQ(DER::collarMask({{"A", 0, 4}}, 13, 0.5, 0.0), std::vector<bool>(13, true));
}

TEST(DiarizationDER, OutOfContractStepsAndCollarsScoreSafely) {
    for (double step : {0.0, -1.0, std::nan("")}) {
        const auto r = DER::compute({{"A", 0, 4}}, {{"X", 0, 4}}, step, 0.0);
        EXPECT_EQ(r.totalRefSpeech, 0.0);
        EXPECT_TRUE(r.mapping.empty());
    }
    // A negative collar acts as none: these are the scores of the uncollared row in the table
    // above.
    const auto negative = DER::compute({{"A", 0, 4}}, {{"X", 2, 6}}, 0.5, -1.0);
    EXPECT_DOUBLE_EQ(negative.miss, 2.0);
    EXPECT_DOUBLE_EQ(negative.totalRefSpeech, 4.0);
}

TEST(DiarizationDER, SegmentsCompareAndHashOverAllFields) {
    const DERSpeakerSegment a{"A", 0, 1};
    // The repeated {A, 0, 1} collapses, leaving three of the four.
    std::unordered_set<DERSpeakerSegment> set{a, {"A", 0, 1}, {"A", 0, 2}, {"B", 0, 1}};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_NE(a, (DERSpeakerSegment{"A", 0.5, 1}));
}
