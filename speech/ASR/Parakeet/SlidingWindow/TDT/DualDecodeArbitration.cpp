// Dual-decode arbitration: the first windows decoded under three chunk layouts, one layout
// chosen for the whole source by their token counts, confidences and agreement in time.
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/WindowGeometry.h"

#include "platform/text/FloatText.h"
#include "speech/Shared/ASRConstants.h"
#include "speech/Shared/TaskCancellation.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>

namespace kelvane {

namespace {

using tdt::frameSamples;
constexpr std::int64_t layoutWindowSamples = 239360; // 187 frames, warm-up prefix included
constexpr std::int64_t longestWarmupSamples = 8960;  // 7 frames, layout B
constexpr std::size_t largestProbe = 3;              // probe indices
constexpr double toleranceFrameSeconds = 0.08;
constexpr float ratioForC = 1.15f;
constexpr float agreementForC = 0.75f;
constexpr float confidenceBandForC = 0.03f;
constexpr float lowestRatioForB = 0.6f;
constexpr float highestRatioForB = 0.9f;
constexpr float confidenceMarginForB = 0.001f;

using Tokens = std::vector<ChunkToken>;

// Sums over all probe windows of one layout, so the mean weighs each token equally and a window
// with few tokens counts for little.
struct ProbeTotals {
    std::int64_t count = 0;
    float confidenceSum = 0;

    void add(const Tokens& tokens) {
        count += static_cast<std::int64_t>(tokens.size());
        for (const auto& token : tokens) confidenceSum += token.confidence;
    }
    // With no tokens the mean is minus infinity rather than a division by zero, so an empty layout
    // cannot win a comparison on confidence.
    float mean() const { return count >= 1 ? confidenceSum / static_cast<float>(count) : -std::numeric_limits<float>::infinity(); }
};

// Tokens of A matched by a token of C with the same id within `tolerance` frames; a token
// of C may match several of A.
std::int64_t matches(const std::vector<Tokens>& a, const std::vector<Tokens>& c, std::int64_t tolerance) {
    std::int64_t count = 0;
    // Windows are paired by index, and the surplus windows of the longer list are ignored.
    for (std::size_t i = 0; i < a.size() && i < c.size(); ++i)
        for (const auto& token : a[i])
            count += std::any_of(c[i].begin(), c[i].end(), [&](const ChunkToken& other) {
                return other.token == token.token &&
                       std::llabs(static_cast<long long>(token.timestamp) - other.timestamp) <= tolerance;
            });
    return count;
}

} // namespace

// Decodes window 0 once, up to three further windows under each layout, and the rest under the
// winner alone. The comparison therefore costs at most six decodes beyond those of a single
// layout.
ASRResult ChunkProcessor::processWithDualDecodeArbitration(WindowRecognizer& decoder, const TokenVocabulary& vocabulary,
                                                           int sampleRate, int decoderLayers, int maxModelSamples,
                                                           std::optional<AsrModelVersion> /*modelVersion*/,
                                                           std::chrono::steady_clock::time_point startTime,
                                                           const ProgressHandler& progressHandler,
                                                           std::optional<Language> language) const {
    const std::int64_t stride = strideSamples(layoutWindowSamples);
    const std::int64_t speechEnd = speechEndSamples();
    // The three lists can differ in length, so the probe loop, which runs over A's indices, checks
    // B and C for their ends.
    const auto layoutA = silenceAlignedChunkStarts(layoutWindowSamples, stride, false);
    const auto layoutB = silenceAlignedChunkStarts(layoutWindowSamples, stride, true);
    const auto layoutC = regularChunkStarts(stride);
    ChunkLayout window;
    window.chunkSamples = layoutWindowSamples;
    window.strideSamples = stride;

    // A start without a plan yields an empty list instead of being skipped, which keeps one entry
    // per window index.
    const auto decodeWindow = [&](const ChunkStartDecision& start, std::size_t index, std::int64_t warmup) -> Tokens {
        const auto plan = planChunk(window, static_cast<int>(index), start.start, warmup, true, speechEnd);
        return plan ? decodeChunk(decoder, *plan, decoderLayers, language, maxModelSamples) : Tokens{};
    };
    // The prefix cannot reach back before the source's first sample: a start at 5120 gets 5120
    // samples, one at 20000 gets the full 8960.
    const auto warmupOf = [](const ChunkStartDecision& start) {
        return start.useWarmupPrefix ? std::min(start.start, longestWarmupSamples) : 0;
    };
    // Progress is measured against A's length even when another layout wins, hence the cap: window
    // 6 of C against 5 windows of A would give 1.2.
    const auto report = [&](std::size_t done) {
        if (progressHandler) progressHandler(std::min(static_cast<double>(done) / static_cast<double>(layoutA.size()), 1.0));
    };

    std::vector<Tokens> results;
    if (!layoutA.empty()) {
        // The first window is taken from A without a warm-up whatever layout wins, and it stays
        // out of the totals.
        results.push_back(decodeWindow(layoutA[0], 0, 0));
        report(1);

        // Three windows give probe 2, four or more give 3, and a single one gives 0, which leaves
        // the probe loop empty.
        const std::size_t probe = layoutA.size() < 4 ? layoutA.size() - 1 : largestProbe;
        std::vector<Tokens> probeA, probeB, probeC;
        ProbeTotals totalA, totalB, totalC;
        if (probe > 0) TaskCancellation::check();
        for (std::size_t i = 1; i <= probe; ++i) {
            probeA.push_back(decodeWindow(layoutA[i], i, 0));
            const Tokens& a = probeA.back();

            // Where B has no window at this index, A's tokens stand in for it, which pulls the
            // ratio towards 1.
            if (i >= layoutB.size()) {
                probeB.push_back(a);
            } else if (layoutB[i].useWarmupPrefix) {
                // Equal starts are not enough here, because the prefix changes the audio that is
                // decoded. Only at start 0 is the prefix empty, so only then can A's tokens be
                // reused.
                const bool sameWindow = layoutB[i].start == 0 && layoutA[i].start == 0;
                probeB.push_back(sameWindow ? a : decodeWindow(layoutB[i], i, warmupOf(layoutB[i])));
            } else {
                probeB.push_back(layoutB[i].start == layoutA[i].start ? a : decodeWindow(layoutB[i], i, 0));
            }
            const bool cIsA = i >= layoutC.size() || layoutC[i].start == layoutA[i].start;
            probeC.push_back(cIsA ? a : decodeWindow(layoutC[i], i, 0));

            totalA.add(probeA.back());
            totalB.add(probeB.back());
            totalC.add(probeC.back());
            if (i < probe) TaskCancellation::check();
        }

        const bool valid = totalA.count >= 1;
        const float meanA = totalA.mean();
        const float meanB = totalB.mean();
        const float meanC = totalC.mean();
        // If A has no tokens these values stay 1. C is then ruled out by valid, and B because 1
        // lies above 0.9, so A is kept.
        float ratioB = 1, ratioC = 1, agreement = 1;
        if (valid) {
            const auto nA = static_cast<float>(totalA.count);
            ratioB = static_cast<float>(totalB.count) / nA;
            ratioC = static_cast<float>(totalC.count) / nA;
            // Half the overlap in whole frames: 2.0 seconds give 25 frames and a tolerance of 12.
            const auto tolerance = static_cast<std::int64_t>(overlapSeconds_ / toleranceFrameSeconds) / 2;
            agreement = static_cast<float>(matches(probeA, probeC, tolerance)) / nA;
        }

        // C is tested first and wins if both qualify. With 100 tokens of mean 0.90 in A, C is
        // chosen with 116 tokens, 80 matches and mean 0.89. Failing that, 80 tokens of mean 0.92
        // in B select B, while 95 tokens keep A at any confidence.
        char chosen = 'A';
        if (valid && ratioC >= ratioForC && agreement >= agreementForC && meanC >= meanA - confidenceBandForC &&
            meanC <= meanA + confidenceBandForC)
            chosen = 'C';
        else if (ratioB < lowestRatioForB || ratioB > highestRatioForB) chosen = 'A';
        else if (meanB > meanA + confidenceMarginForB) chosen = 'B';

        using tolvek::text::swiftText;
        logger_.debug("[dual-decode probe] A=(n=" + std::to_string(totalA.count) + ", conf=" + swiftText(meanA) +
                      ") B=(n=" + std::to_string(totalB.count) + ", conf=" + swiftText(meanB) +
                      ") C=(n=" + std::to_string(totalC.count) + ", conf=" + swiftText(meanC) + ") B/A=" + swiftText(ratioB) +
                      " C/A=" + swiftText(ratioC) + " C-agree=" + swiftText(agreement) + " -> " + std::string(1, chosen));

        const auto& starts = chosen == 'A' ? layoutA : chosen == 'B' ? layoutB : layoutC;
        auto& probed = chosen == 'A' ? probeA : chosen == 'B' ? probeB : probeC;
        // Moving empties the winner's probe lists, so the totals and matches must be computed
        // before this. Afterwards the results cover windows 0 to probe in order.
        std::move(probed.begin(), probed.end(), std::back_inserter(results));
        if (probe > 0) report(probe + 1);

        // Starts after the last probed index, so no probed window is decoded again.
        for (std::size_t i = probe + 1; i < starts.size(); ++i) {
            TaskCancellation::check();
            results.push_back(decodeWindow(starts[i], i, chosen == 'B' ? warmupOf(starts[i]) : 0));
            report(i + 1);
        }
    }

    Tokens joined;
    const auto byFrame = [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; };
    if (results.size() == 1) {
        joined = std::move(results.front());
        // A stable sort keeps tokens that share a frame in their emission order.
        std::stable_sort(joined.begin(), joined.end(), byFrame);
    } else if (results.size() > 1) {
        const auto safe = spliceSafeTokenIds(vocabulary);
        const auto variants = caseVariantCanonicalIds(vocabulary);
        joined = results.front();
        // Merges from left to right, each window onto everything joined so far, so the results
        // must be in window order. An absent id set is passed as a null pointer.
        for (std::size_t k = 1; k < results.size(); ++k)
            joined = mergeChunks(joined, results[k], safe ? &*safe : nullptr, variants ? &*variants : nullptr);
        std::stable_sort(joined.begin(), joined.end(), byFrame);
        joined = collapseSeamWordDuplicates(joined, vocabulary);
    }
    // Also reached with no windows at all, in which case the token list is empty.
    return assembleResult(joined, vocabulary, sampleRate, startTime);
}

} // namespace kelvane
