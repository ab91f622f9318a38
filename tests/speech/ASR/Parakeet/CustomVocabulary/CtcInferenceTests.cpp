/*
 * Checks how CtcKeywordSpotter turns audio samples into a matrix of log-probabilities, with one
 * row per frame and one column per class. Model folders written by the CTC fixtures are run
 * through spotKeywordsWithLogProbs with an empty term list, and the result is compared with a
 * reference computed here in double precision from the fixture's own scores. For audio longer than
 * one window the reference is merged from overlapping chunks. Where a bundle cannot give the
 * wanted shape or a missing output, scripted models return prepared arrays, and the test looks at
 * the mel length handed to the encoder and at the error text.
 */
#include "platform/ml/MLModel.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"
#include "tests/speech/ASR/Parakeet/CustomVocabulary/VocabularyTestSupport.h"
#include "tests/speech/ASR/Parakeet/support/CtcFixtures.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
namespace ml = tolvek::ml;
using ctcfixture::EncoderOptions;
using ctcfixture::MelOptions;

// An empty term list leaves nothing to detect, so a run with this context shows the
// log-probabilities and frame counts alone.
const CustomVocabularyContext noTerms({}, 0.5f, -12.0f, 0.52f, 0.54f, 3);

// The same seed gives the same samples, so a failing case can be repeated with identical input.
std::vector<float> noise(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> samples(count);
    for (float& s : samples) s = uniform(random);
    return samples;
}

// The largest score is subtracted before exponentiating, so for finite scores the greatest
// exponent is 0 and exp cannot overflow. For {1, 2, 3} the sum is 1.5032 and the row becomes about
// -2.4076, -1.4076, -0.4076. An empty row comes back empty.
std::vector<double> logSoftmax(const std::vector<float>& scores) {
    double m = -INFINITY;
    for (const float s : scores) m = std::max(m, static_cast<double>(s));
    double sum = 0;
    for (const float s : scores) sum += std::exp(s - m);
    std::vector<double> row;
    for (const float s : scores) row.push_back(s - m - std::log(sum));
    return row;
}

using Reference = std::vector<std::vector<double>>;

// One window as the spotter should read it: the fixture's scores normalised, the rows past
// the valid samples dropped.
Reference referenceWindow(const std::vector<float>& audio, std::size_t start, std::size_t count, bool halfAudio = false) {
    const auto scores = ctcfixture::windowScores(audio.data() + start, count, halfAudio);
    Reference rows;
    for (const auto& row : scores) rows.push_back(logSoftmax(row));
    const std::size_t valid = std::min<std::size_t>(count, ctcfixture::windowSamples);
    if (valid < static_cast<std::size_t>(ctcfixture::windowSamples)) {
        // With 240000 samples and 188 frames a frame covers about 1276.6 samples, and a partly
        // covered frame still counts. So 1276 samples keep 1 row, 1277 keep 2, and 100000 / 1276.6
        // = 78.3 keeps 79. The max holds at least one row, and the min stops resize from adding
        // rows the model did not give.
        const double perFrame = static_cast<double>(ctcfixture::windowSamples) / ctcfixture::windowFrames;
        const auto keep =
            std::max<std::size_t>(1, std::min<std::size_t>(rows.size(), static_cast<std::size_t>(std::ceil(valid / perFrame))));
        rows.resize(keep);
    }
    return rows;
}

// Sizes are asserted before the cells are read, so a wrong shape cannot index past a row. A failed
// ASSERT leaves just this helper; the calling test goes on to its next case, and the label tells
// the cases apart.
void expectMatrix(const CtcLogProbMatrix& actual, const Reference& expected, double tolerance, const std::string& label) {
    ASSERT_EQ(actual.size(), expected.size()) << label;
    for (std::size_t t = 0; t < actual.size(); ++t) {
        ASSERT_EQ(actual[t].size(), expected[t].size()) << label << " row " << t;
        for (std::size_t v = 0; v < actual[t].size(); ++v)
            ASSERT_NEAR(actual[t][v], expected[t][v], tolerance) << label << " row " << t << " class " << v;
    }
}

class CtcInference : public ::testing::Test {
protected:
    // Writes a new folder on each call, numbered by count_, so two spotters in one test do not
    // share model files.
    CtcKeywordSpotter spotter(const MelOptions& mel = {}, const EncoderOptions& encoder = {}) {
        const fs::path folder = fs::path(dir.path()) / ("set" + std::to_string(++count_));
        ctcfixture::writeModelFolder(folder, mel, encoder);
        return CtcKeywordSpotter(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m), ctcfixture::blankId);
    }
    tolvek::testing::TempDir dir;

private:
    int count_ = 0;
};

TEST_F(CtcInference, OneWindowEqualsTheReferenceTrimmedToTheValidSamples) {
    const auto spot = spotter();
    EXPECT_EQ(spot.blankId(), 32);
    struct Case {
        std::size_t samples;
        std::size_t rows;
    };
    const Case cases[] = {{100000, 79}, {240000, 188}, {1, 1}, {1276, 1}, {1277, 2}};
    for (const auto& c : cases) {
        const auto audio = noise(c.samples, static_cast<unsigned>(c.samples));
        const auto result = spot.spotKeywordsWithLogProbs(audio, noTerms);
        EXPECT_EQ(result.totalFrames, static_cast<int>(c.rows)) << c.samples;
        // Within one window the frame duration is the real audio length spread over the kept rows:
        // 100000 / 79 / 16000 gives 0.07911 s, against 0.07979 s for a full window.
        EXPECT_NEAR(result.frameDuration, static_cast<double>(c.samples) / static_cast<double>(c.rows) / 16000.0, 1e-12) << c.samples;
        EXPECT_TRUE(result.detections.empty());
        expectMatrix(result.logProbs, referenceWindow(audio, 0, c.samples), 1e-4, std::to_string(c.samples) + " samples");
    }
    // Every row is a distribution.
    const auto result = spot.spotKeywordsWithLogProbs(noise(50000, 3), noTerms);
    for (const auto& row : result.logProbs) {
        double sum = 0;
        for (const float x : row) sum += std::exp(x);
        EXPECT_NEAR(sum, 1.0, 1e-5);
    }
}

TEST_F(CtcInference, NoSamplesRunNoModel) {
    const auto spot = spotter();
    const auto result = spot.spotKeywordsWithLogProbs({}, noTerms);
    EXPECT_TRUE(result.logProbs.empty());
    EXPECT_EQ(result.frameDuration, 0.0);
    EXPECT_EQ(result.totalFrames, 0);
    // The count shows that empty input returns before the mel model is called, and that the empty
    // result does not come from a run on padding.
    EXPECT_EQ(spot.models().melSpectrogram()->predictionCount(), 0u);
}

// Chunks start 208000 samples apart, which is the 240000 window less 32000 samples, or 2 s at 16
// kHz. For 480000 samples the middle chunk is a full window and adds 188 - 25 = 163 rows, and the
// last adds 51 - 25 = 26.
TEST_F(CtcInference, LongAudioIsStitchedFromOverlappingWindowsByLogMeanExp) {
    const auto spot = spotter();
    struct Case {
        std::size_t samples;
        std::vector<std::size_t> chunkStarts;
        std::size_t rows;
    };
    const Case cases[] = {
        {320000, {0, 208000}, 251},                    // 20 s: 188 rows, then 88 of which 25 are averaged
        {240001, {0, 208000}, 189},                    // the second chunk holds 32001 samples: 26 rows, 1 appended
        {480000, {0, 208000, 416000}, 188 + 163 + 26}, // the last chunk: 64000 samples, 51 rows
    };
    for (const auto& c : cases) {
        const auto audio = noise(c.samples, 7);
        const auto result = spot.spotKeywordsWithLogProbs(audio, noTerms);
        // Stitched audio keeps the duration of a full window's frame, 0.07979 s, whatever the
        // total length; 240001 samples over 189 rows would give 0.07937 s. Two seconds hold 25.07
        // such frames and the cast drops the fraction, so 25 rows overlap.
        const double frameDuration = 240000.0 / 188.0 / 16000.0;
        const std::size_t overlap = static_cast<std::size_t>(2.0 / frameDuration);
        ASSERT_EQ(overlap, 25u);
        Reference merged;
        for (const std::size_t start : c.chunkStarts) {
            const auto rows = referenceWindow(audio, start, std::min<std::size_t>(240000, c.samples - start));
            if (merged.empty()) {
                merged = rows;
                continue;
            }
            const std::size_t shared = std::min(merged.size(), overlap);
            const std::size_t averaged = std::min(rows.size(), shared);
            for (std::size_t j = 0; j < averaged; ++j) {
                // The head of the new chunk is laid over the tail of the rows merged so far. With
                // 188 rows merged, row 0 of the second chunk meets row 163 and row 24 meets row
                // 187.
                auto& into = merged[merged.size() - averaged + j];
                // The mean is taken over probabilities, not over their logs: 0.2 and 0.4 give ln
                // 0.3, while averaging the logs would give ln 0.283. This way the merged row still
                // sums to 1.
                for (std::size_t v = 0; v < into.size(); ++v) into[v] = std::log((std::exp(into[v]) + std::exp(rows[j][v])) / 2.0);
            }
            // Starting at shared, not at averaged, means that a chunk shorter than the overlap
            // appends nothing. For 320000 samples, rows 25 to 87 are appended and 188 + 63 = 251.
            for (std::size_t j = shared; j < rows.size(); ++j) merged.push_back(rows[j]);
        }
        EXPECT_EQ(merged.size(), c.rows);
        EXPECT_EQ(result.totalFrames, static_cast<int>(c.rows));
        EXPECT_NEAR(result.frameDuration, frameDuration, 1e-12);
        expectMatrix(result.logProbs, merged, 1e-4, std::to_string(c.samples) + " samples");
    }
    // The three cases share one spotter, so the count adds up over all of them.
    EXPECT_EQ(spot.models().encoder()->predictionCount(), 2u + 2u + 3u) << "one prediction per chunk, in turn";
}

TEST_F(CtcInference, EveryOutputLayoutGivesTheSameMatrix) {
    // This is less than one window, so each layout is also read with its trailing rows dropped:
    // 150000 / 1276.6 = 117.5 keeps 118 rows.
    const auto audio = noise(150000, 11);
    const auto reference = referenceWindow(audio, 0, audio.size());
    struct Case {
        std::string label;
        MelOptions mel;
        EncoderOptions encoder;
        double tolerance;
    };
    // The layouts change how the scores are stored, not what they mean, so one reference serves
    // them all. The f16 cases need a wider tolerance because half precision is coarse: between 8
    // and 16 its values lie 1/128 apart.
    const Case cases[] = {
        {"contiguous f32", {}, {}, 1e-4},
        {"padded rows", {}, {.paddedRows = true}, 1e-4},
        {"[1, V, 1, T]", {}, {.classMajor = true}, 1e-4},
        {"[1, V, 1, T] padded f16", {}, {.half = true, .paddedRows = true, .classMajor = true}, 2e-2},
        {"f16", {}, {.half = true}, 2e-2},
        {"flat audio, no mel_length", {.flatAudio = true, .melLengthOutput = false}, {}, 1e-4},
    };
    for (const auto& c : cases) {
        const auto result = spotter(c.mel, c.encoder).spotKeywordsWithLogProbs(audio, noTerms);
        expectMatrix(result.logProbs, reference, c.tolerance, c.label);
    }
    // A float16 "audio" input gets the samples rounded to float16.
    const auto half = spotter({.halfAudio = true}, {}).spotKeywordsWithLogProbs(audio, noTerms);
    // Here the precision is lost in the input, so the reference is computed from equally rounded
    // audio and the tight tolerance can stay.
    expectMatrix(half.logProbs, referenceWindow(audio, 0, audio.size(), true), 1e-4, "f16 audio");
}

TEST_F(CtcInference, AProbabilityHeadIsReadAsLnPAndALogProbabilityHeadStaysAsItIs) {
    const auto audio = noise(200000, 13);
    const auto reference = referenceWindow(audio, 0, audio.size());
    // Both heads must end at the reference built from raw scores. A probability needs its
    // logarithm taken, while a second logarithm on a log-probability would fail, since those
    // values are not above 0.
    for (const auto head : {EncoderOptions::Head::probabilities, EncoderOptions::Head::logProbabilities}) {
        const auto result = spotter({}, {.head = head}).spotKeywordsWithLogProbs(audio, noTerms);
        expectMatrix(result.logProbs, reference, 1e-3,
                     head == EncoderOptions::Head::probabilities ? "probabilities" : "log-probabilities");
    }
}

TEST(CtcLogSoftmax, RowsAreNormalisedTemperedAndBlankBiased) {
    // The empty row must stay in its place, so that a row's index still names the same frame. Rows
    // may differ in length.
    const CtcLogProbMatrix raw{{1.0f, 2.0f, 3.0f}, {}, {0.0f, 0.0f}};
    const auto plain = CtcKeywordSpotter::applyLogSoftmax(raw, 1, 1.0f, 0.0f);
    const auto first = logSoftmax(raw[0]);
    for (std::size_t v = 0; v < 3; ++v) EXPECT_NEAR(plain[0][v], first[v], 1e-6);
    EXPECT_TRUE(plain[1].empty());
    EXPECT_NEAR(plain[2][0], -std::log(2.0), 1e-6);

    // Scores are divided by the temperature first, so 2.0 turns {1, 2, 3} into {0.5, 1, 1.5}. The
    // blank in column 1 is then about -1.1803 after normalising, and subtracting the bias gives
    // -1.6803, so the biased row no longer sums to 1.
    const auto tempered = CtcKeywordSpotter::applyLogSoftmax(raw, 1, 2.0f, 0.5f);
    const auto halved = logSoftmax({0.5f, 1.0f, 1.5f});
    EXPECT_NEAR(tempered[0][0], halved[0], 1e-6);
    EXPECT_NEAR(tempered[0][1], halved[1] - 0.5, 1e-6) << "bias on the blank column only, after normalising";
    EXPECT_NEAR(tempered[0][2], halved[2], 1e-6);
    const auto outside = CtcKeywordSpotter::applyLogSoftmax(raw, 5, 1.0f, 0.5f);
    EXPECT_NEAR(outside[0][1], first[1], 1e-6) << "a blank outside the row is left alone";
}

// Scripted models for the shapes no bundle of the fixture gives.
using ctcfixture::arrayFeature;
using ctcfixture::describe;

// Holds the outputs the two scripted models hand back and the mel length the encoder was given.
// seenMelLength stays -1 until the encoder runs. The tests fill the struct by position, so the
// order of the fields matters.
struct Scripted {
    std::map<std::string, ml::MLMultiArray> melOutputs;
    std::map<std::string, ml::MLMultiArray> encoderOutputs;
    std::int64_t seenMelLength = -1;
};

// Both closures hold script by reference, so it must outlive the returned spotter. The encoder
// records mel_length before it answers, so the value is known even when its output is then
// refused.
CtcKeywordSpotter scriptedSpotter(Scripted& script) {
    const auto mel = ml::MLModel::scripted(describe({arrayFeature("audio", ml::MLMultiArrayDataType::float32, {1, 240000}),
                                                     arrayFeature("audio_length", ml::MLMultiArrayDataType::int32, {1})}),
                                           [&script](const ml::MLFeatureProvider&, ml::MLState*) {
                                               return std::make_shared<ml::MLDictionaryFeatureProvider>(
                                                   ml::MLDictionaryFeatureProvider::of(script.melOutputs));
                                           });
    const auto encoder = ml::MLModel::scripted(
        describe({arrayFeature("mel_length", ml::MLMultiArrayDataType::int32, {1})}),
        [&script](const ml::MLFeatureProvider& input, ml::MLState*) {
            script.seenMelLength = static_cast<std::int64_t>((*input.featureValue("mel_length")->multiArrayValue())[0]);
            return std::make_shared<ml::MLDictionaryFeatureProvider>(ml::MLDictionaryFeatureProvider::of(script.encoderOutputs));
        });
    return CtcKeywordSpotter(CtcModels(mel, encoder, CtcModels::defaultConfiguration(), {}, CtcModelVariant::ctc110m), 0);
}

ml::MLMultiArray lengthArray(double value) {
    ml::MLMultiArray array({1}, ml::MLMultiArrayDataType::int32);
    array.set(0, value);
    return array;
}

TEST(CtcInferenceShapes, MelLengthRulesAndErrors) {
    const ml::MLMultiArray features3({1, 4, 188}, ml::MLMultiArrayDataType::float32);
    const ml::MLMultiArray features4({1, 1, 80, 188}, ml::MLMultiArrayDataType::float32);
    const ml::MLMultiArray head({1, 188, 5}, ml::MLMultiArrayDataType::float32);
    struct Case {
        std::string label;
        std::map<std::string, ml::MLMultiArray> mel;
        std::map<std::string, ml::MLMultiArray> encoder;
        std::int64_t melLength;
        std::string error;
    };
    const std::string processing = "ASR processing failed: ";
    // The length comes from mel_length if given, otherwise from the last feature dimension, 188;
    // with rank 4 features the third dimension, 80, is used although mel_length says 150. Errors
    // paired with -1 stop the run before the encoder, and those paired with 188 arise from what
    // the encoder returned.
    const Case cases[] = {
        {"mel_length given",
         {{"melspectrogram_features", features3}, {"mel_length", lengthArray(150)}},
         {{"ctc_head_raw_output", head}},
         150,
         "no error"},
        {"no mel_length: last dimension", {{"melspectrogram_features", features3}}, {{"ctc_head_raw_output", head}}, 188, "no error"},
        {"rank 4: the third dimension wins",
         {{"melspectrogram_features", features4}, {"mel_length", lengthArray(150)}},
         {{"ctc_head_output", head}},
         80,
         "no error"},
        {"no features",
         {{"mel_length", lengthArray(150)}},
         {{"ctc_head_raw_output", head}},
         -1,
         processing + "Missing melspectrogram_features from CTC MelSpectrogram model"},
        {"mel_length 0",
         {{"melspectrogram_features", features3}, {"mel_length", lengthArray(0)}},
         {{"ctc_head_raw_output", head}},
         -1,
         processing + "Invalid mel_length for CTC encoder input"},
        {"no head",
         {{"melspectrogram_features", features3}},
         {{"something", head}},
         188,
         processing + "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)"},
        {"rank 2 head",
         {{"melspectrogram_features", features3}},
         {{"ctc_head_raw_output", ml::MLMultiArray({1, 188}, ml::MLMultiArrayDataType::float32)}},
         188,
         processing + "Unexpected CTC output rank: [1, 188]"},
    };
    for (const auto& c : cases) {
        Scripted script{c.mel, c.encoder};
        const auto spotter = scriptedSpotter(script);
        EXPECT_EQ(vocabtest::errorOf([&] { spotter.spotKeywordsWithLogProbs(std::vector<float>(1000, 0.1f), noTerms); }), c.error)
            << c.label;
        EXPECT_EQ(script.seenMelLength, c.melLength) << c.label;
    }
    // An output without frames or classes gives an empty matrix and an empty result.
    Scripted empty{{{"melspectrogram_features", features3}},
                   {{"ctc_head_raw_output", ml::MLMultiArray({1, 0, 5}, ml::MLMultiArrayDataType::float32)}}};
    const auto result = scriptedSpotter(empty).spotKeywordsWithLogProbs(std::vector<float>(1000, 0.1f), noTerms);
    EXPECT_TRUE(result.logProbs.empty());
    EXPECT_EQ(result.frameDuration, 0.0);
}

} // namespace
} // namespace kelvane
