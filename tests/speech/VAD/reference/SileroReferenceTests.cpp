// The Silero detector on real weights: the v5 and v6 models imported from ONNX
// (tools/onnx-import) against ONNX Runtime over a spoken 60 s track, and the detector's
// segmentation on the imported v6 model. The fixture step (prepare_silero_reference.py)
// writes the track, the bundles and ONNX Runtime's results; without them the tests skip.
#include "platform/ml/MLModel.h"
#include "speech/VAD/VadManager.h"
#include "tests/support/BuildPaths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelvane {
namespace {

namespace fs = std::filesystem;

const fs::path& workFolder() {
    static const fs::path folder = fs::path(tolvek::testing::binaryDir()) / "tests" / "silero-reference";
    return folder;
}

std::vector<float> readFloats(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> values(bytes.size() / sizeof(float));
    std::copy_n(bytes.data(), values.size() * sizeof(float), reinterpret_cast<char*>(values.data()));
    return values;
}

#define REQUIRE_REFERENCE()                                                                                                           \
    if (!fs::exists(workFolder() / "intervals.json"))                                                                                 \
    GTEST_SKIP() << "no reference data in " << workFolder() << " (the silero_reference_setup test writes it)"

std::unique_ptr<VadManager> managerFor(const std::string& version, float threshold = VadConfig{}.defaultThreshold) {
    VadConfig config;
    config.defaultThreshold = threshold;
    return std::make_unique<VadManager>(config, tolvek::ml::MLModel::load(workFolder() / (version + ".mlmodelc")));
}

struct ReferenceCase {
    const char* version;
    const char* track;
};

class SileroAgainstOnnxRuntime : public ::testing::TestWithParam<ReferenceCase> {};

// Per chunk, the probability and both states our runtime gives equal ONNX Runtime's within
// 1e-4, each side carrying its own state through the whole track. One allowance: v5 has
// cells that integrate over the whole track and grow to several hundred, far into the range
// where tanh of the cell is exactly 1 in float32 (beyond about 9) and the cell no longer
// changes any output. The two runtimes round their activations differently, and over
// nearly two thousand steps of recurrence such a cell drifts apart by about two millionths
// of its size (1.5e-3 at 680). A cell beyond 10 is held to 1e-5 of its size; every other
// value to 1e-4.
float cellTolerance(float value) { return std::fabs(value) > 10.0f ? 1e-5f * std::fabs(value) : 1e-4f; }

TEST_P(SileroAgainstOnnxRuntime, ChunksEqualWithin1e4) {
    REQUIRE_REFERENCE();
    const auto [version, track] = GetParam();
    const auto samples = readFloats(workFolder() / ("track-" + std::string(track) + ".f32"));
    const auto reference = readFloats(workFolder() / (std::string(version) + "-" + track + ".ref"));
    constexpr std::size_t row = 1 + 2 * VadState::stateLength;
    const std::size_t chunks = reference.size() / row;
    ASSERT_EQ(chunks, samples.size() / VadManager::chunkSize);

    auto manager = managerFor(version);
    const auto results = manager->processAudioSamples(samples);
    ASSERT_GE(results.size(), chunks);
    double worstProbability = 0.0, worstState = 0.0, worstCell = 0.0, worstLargeCell = 0.0;
    for (std::size_t k = 0; k < chunks; ++k) {
        const float* want = reference.data() + k * row;
        const VadState& state = results[k].outputState;
        worstProbability = std::max(worstProbability, std::fabs(double(results[k].probability) - want[0]));
        for (std::size_t j = 0; j < VadState::stateLength; ++j) {
            worstState = std::max(worstState, std::fabs(double(state.hiddenState.data()[j]) - want[1 + j]));
            const float cell = want[1 + VadState::stateLength + j];
            const double difference = std::fabs(double(state.cellState.data()[j]) - cell);
            if (std::fabs(cell) > 10.0f) worstLargeCell = std::max(worstLargeCell, difference / std::fabs(cell));
            else worstCell = std::max(worstCell, difference);
            ASSERT_LE(difference, cellTolerance(cell)) << "chunk " << k << ", cell " << j << " of value " << cell;
        }
        ASSERT_LE(worstProbability, 1e-4) << "chunk " << k;
        ASSERT_LE(worstState, 1e-4) << "chunk " << k;
    }
    std::printf("{\"what\": \"silero %s %s largest difference from ONNX Runtime\", \"probability\": %.3g, \"hidden\": %.3g, "
                "\"cell\": %.3g, \"cell beyond 10, relative\": %.3g, \"chunks\": %zu}\n",
                version, track, worstProbability, worstState, worstCell, worstLargeCell, chunks);
}

INSTANTIATE_TEST_SUITE_P(Tracks, SileroAgainstOnnxRuntime,
                         ::testing::Values(ReferenceCase{"v5", "20db"}, ReferenceCase{"v6", "20db"}, ReferenceCase{"v5", "5db"},
                                           ReferenceCase{"v6", "5db"}),
                         [](const auto& info) { return std::string(info.param.version) + "_" + info.param.track; });

struct Interval {
    double start, end;
};

std::vector<Interval> spokenIntervals() {
    std::ifstream in(workFolder() / "intervals.json");
    std::vector<Interval> intervals;
    for (const auto& pair : nlohmann::json::parse(in)) intervals.push_back({pair.at(0).get<double>(), pair.at(1).get<double>()});
    return intervals;
}

// How the segments found in a track line up with the spoken intervals: the segments that
// overlap each sentence, the largest boundary error of sentences found as one segment, and
// the segments that overlap no sentence.
struct Alignment {
    std::vector<int> segmentsPerSentence;
    double worstStart = 0.0, worstEnd = 0.0;
    int inSilence = 0;
};

Alignment align(const std::vector<VadSegment>& segments, const std::vector<Interval>& spoken) {
    Alignment a;
    a.segmentsPerSentence.assign(spoken.size(), 0);
    for (const auto& s : segments) {
        bool overlaps = false;
        for (std::size_t i = 0; i < spoken.size(); ++i) {
            if (s.endTime <= spoken[i].start || s.startTime >= spoken[i].end) continue;
            overlaps = true;
            ++a.segmentsPerSentence[i];
            a.worstStart = std::max(a.worstStart, std::fabs(s.startTime - spoken[i].start));
            a.worstEnd = std::max(a.worstEnd, std::fabs(s.endTime - spoken[i].end));
        }
        if (!overlaps) ++a.inSilence;
    }
    return a;
}

std::string describe(const Alignment& a) {
    std::string text = "segments per sentence:";
    for (int n : a.segmentsPerSentence) text += " " + std::to_string(n);
    char figures[160];
    std::snprintf(figures, sizeof figures, "; largest start error %.3f s, end error %.3f s; segments in silence: %d", a.worstStart,
                  a.worstEnd, a.inSilence);
    return text + figures;
}

// The detector's default segmentation without padding, so a boundary is where the
// probabilities put it.
VadSegmentationConfig unpadded() {
    VadSegmentationConfig config;
    config.setSpeechPadding(0.0);
    return config;
}

// At 20 dB every sentence is one segment whose boundaries lie within one chunk (256 ms) of
// the spoken interval, and nothing is found in the silences.
TEST(SileroVadManagerOnRealWeights, FindsEachSentenceAt20dB) {
    REQUIRE_REFERENCE();
    const auto samples = readFloats(workFolder() / "track-20db.f32");
    auto manager = managerFor("v6");
    const auto alignment = align(manager->segmentSpeech(samples, unpadded()), spokenIntervals());
    std::printf("v6 at 20 dB: %s\n", describe(alignment).c_str());
    for (std::size_t i = 0; i < alignment.segmentsPerSentence.size(); ++i)
        EXPECT_EQ(alignment.segmentsPerSentence[i], 1) << "sentence " << i;
    EXPECT_LE(alignment.worstStart, 0.256);
    EXPECT_LE(alignment.worstEnd, 0.256);
    EXPECT_EQ(alignment.inSilence, 0);
}

// At 5 dB the figures are reported, not held to a bound.
TEST(SileroVadManagerOnRealWeights, Reports5dBFigures) {
    REQUIRE_REFERENCE();
    const auto samples = readFloats(workFolder() / "track-5db.f32");
    auto manager = managerFor("v6");
    const auto alignment = align(manager->segmentSpeech(samples, unpadded()), spokenIntervals());
    std::printf("v6 at 5 dB: %s\n", describe(alignment).c_str());
    EXPECT_EQ(alignment.segmentsPerSentence.size(), 10u);
}

} // namespace
} // namespace kelvane
