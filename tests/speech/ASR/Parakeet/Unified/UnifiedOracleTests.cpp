/*
 * Runs the mel extractor and the RNN-T decoder against small models written to disk, whose results
 * can be predicted. Audio made of changing tones becomes mel features, then encoder frames, then
 * tokens. The first tests establish what the models guarantee, namely frame counts and frames that
 * do not influence each other. The last one relies on this to show that decoding in pieces gives
 * the same result as decoding at once, provided one decoder sees the pieces in order.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedMelExtractor.h"
#include "speech/ASR/Parakeet/Unified/UnifiedRnntDecoder.h"
#include "speech/Shared/Download/ModelNames.h"
#include "tests/speech/ASR/Parakeet/support/UnifiedOracleModels.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using tolvek::ml::MLModel;
using Emission = UnifiedRnntDecoder::Emission;

// Tones changing every 80 ms, so encoder frames carry different loudest bins.
std::vector<float> tones(int samples) {
    std::vector<float> audio(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        // 1280 samples are one encoder frame at 16 kHz. The pitch climbs from 300 to 3000 Hz in
        // seven steps and then repeats, staying below the 8000 Hz limit of the sample rate.
        const double hz = 300.0 + 450.0 * ((i / 1280) % 7);
        audio[static_cast<std::size_t>(i)] = static_cast<float>(0.4 * std::sin(2 * M_PI * hz * i / 16000.0));
    }
    return audio;
}

struct OracleSet {
    // Declared first, so the directory is created before the models loaded from it and destroyed
    // after them.
    tolvek::testing::TempDir dir;
    UnifiedConfig config = UnifiedConfig::streaming2080ms();
    std::shared_ptr<MLModel> encoder, decoder, joint, jointWithoutProb;

    OracleSet() {
        const fs::path root = dir.path();
        const auto encoderPath =
            root / ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, config.contextSuffix());
        unified_oracle::writeEncoder(encoderPath, config, config.windowSamples());
        unified_oracle::writeDecoder(root / ModelNames::ParakeetUnified::decoderFile, config);
        unified_oracle::writeJoint(root / ModelNames::ParakeetUnified::jointDecisionFile, config);
        // The last argument leaves out the probability output, for the test of a joint model
        // without one.
        unified_oracle::writeJoint(root / "joint_without_prob.mlmodelc", config, false);
        encoder = MLModel::load(encoderPath);
        decoder = MLModel::load(root / ModelNames::ParakeetUnified::decoderFile);
        joint = MLModel::load(root / ModelNames::ParakeetUnified::jointDecisionFile);
        jointWithoutProb = MLModel::load(root / "joint_without_prob.mlmodelc");
    }

    tolvek::ml::MLMultiArray encode(int validCount, int* encoderLength = nullptr) const {
        const auto extractor = UnifiedMelExtractor::standard(config.melFeatures, config.windowSamples());
        auto window = tones(config.windowSamples());
        // Silences everything after validCount but keeps the full window length the extractor
        // demands. validCount must not exceed the window.
        std::fill(window.begin() + validCount, window.end(), 0.0f);
        const auto features = extractor.features(window, validCount);
        const auto output =
            encoder->prediction(tolvek::ml::MLDictionaryFeatureProvider::of({{"mel", features.mel}, {"mel_length", features.length}}));
        // The length is optional; callers that only need the frames pass nothing.
        if (encoderLength) *encoderLength = static_cast<int>((*output->featureValue("encoder_length")->multiArrayValue())[0]);
        return *output->featureValue("encoder")->multiArrayValue();
    }
};

TEST(UnifiedOracleModels, EncoderGivesFramesOfEightMelFramesAndAQuarterOfTheLength) {
    const OracleSet set;
    int length = 0;
    const auto encoded = set.encode(33280, &length);
    // The frame count is fixed by the window, not by the valid audio: 122880 / 160 + 1 = 769 mel
    // frames, and 769 / 8 = 96.
    EXPECT_EQ(encoded.shape(), (std::vector<std::int64_t>{1, 128, 96}));
    // 33280 samples are 208 valid mel frames, so 26 encoder frames are valid.
    EXPECT_EQ(length, 208 / 8);
}

// Every encoder frame depends on its own eight mel frames only: changing mel frame 8 s + j
// changes encoder frame s and no other.
TEST(UnifiedOracleModels, EncodersOfEveryPresetAndTheOfflineWindowAreFrameLocal) {
    struct Case {
        const char* name;
        int windowSamples;
        std::int64_t frames;
    };
    const auto c = UnifiedConfig::offline15s();
    // The frames column is (windowSamples / 160 + 1) / 8 rounded down. Offline gives 1501 / 8 =
    // 187, and the five mel frames left over fill no encoder frame.
    const std::vector<Case> cases{{"2080", UnifiedConfig::streaming2080ms().windowSamples(), 96},
                                  {"1120", UnifiedConfig::streaming1120ms().windowSamples(), 84},
                                  {"320", UnifiedConfig::streaming320ms().windowSamples(), 74},
                                  {"640", UnifiedConfig::streaming640ms().windowSamples(), 78},
                                  {"offline", 240000, 187}};
    tolvek::testing::TempDir dir;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path bundle = fs::path(dir.path()) / (std::string(k.name) + ".mlmodelc");
        // The offline configuration serves all cases, because only the window length passed here
        // differs.
        unified_oracle::writeEncoder(bundle, c, k.windowSamples);
        const auto encoder = MLModel::load(bundle);
        const std::int64_t melFrames = k.windowSamples / 160 + 1;
        auto run = [&](std::int64_t poked) {
            tolvek::ml::MLMultiArray mel({1, 128, melFrames}, tolvek::ml::MLMultiArrayDataType::float32);
            // A repeatable pattern between -5 and 5, so the poked value of 100 stands out clearly.
            for (std::int64_t i = 0; i < mel.count(); ++i) mel.set(i, static_cast<double>((i * 37) % 11) - 5);
            // A negative index means no change, which gives the baseline run.
            if (poked >= 0) mel.set({0, 3, poked}, 100);
            tolvek::ml::MLMultiArray length({1}, tolvek::ml::MLMultiArrayDataType::int32);
            length.set(0, static_cast<double>(melFrames));
            const auto out = encoder->prediction(tolvek::ml::MLDictionaryFeatureProvider::of({{"mel", mel}, {"mel_length", length}}));
            EXPECT_EQ((*out->featureValue("encoder_length")->multiArrayValue())[0], static_cast<double>(melFrames / 8));
            return out->featureValue("encoder")->multiArrayValue()->toFloats();
        };
        const auto base = run(-1);
        ASSERT_EQ(base.size(), static_cast<std::size_t>(128 * k.frames));
        const std::int64_t target = k.frames / 2;
        // For the 2080 case the target is 48, and mel frame 48 * 8 + 5 = 389 lies inside its group
        // of 384 to 391.
        const auto poked = run(target * 8 + 5);
        for (std::int64_t f = 0; f < k.frames; ++f) {
            // The output is laid out bin by bin, so this is frame f of bin 3, the bin that was
            // poked.
            const auto at = static_cast<std::size_t>(3 * k.frames + f);
            if (f == target) {
                EXPECT_NE(poked[at], base[at]);
            } else {
                EXPECT_EQ(poked[at], base[at]) << f;
            }
        }
    }
}

TEST(UnifiedOracleModels, DecodingInTwoStepsEqualsOneDecode) {
    const OracleSet set;
    const auto encoded = set.encode(set.config.windowSamples());
    // Both decoders share the models, but each keeps its own state, so neither run disturbs the
    // other.
    UnifiedRnntDecoder whole(set.decoder, set.joint, set.config), parts(set.decoder, set.joint, set.config);
    const auto expected = whole.decode(encoded, 0, 26, 40);
    auto got = parts.decode(encoded, 0, 13, 40);
    // The frame offset stays 40 in the second call, because frames are counted from the start of
    // the encoded array: frame 13 is reported as 53 in both runs.
    const auto rest = parts.decode(encoded, 13, 26, 40);
    got.insert(got.end(), rest.begin(), rest.end());
    // Guards against an empty result, for which the comparison would prove nothing.
    ASSERT_GE(expected.size(), 3u);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(whole.state().lastToken, parts.state().lastToken);
    // Equal tokens alone could hide a state that has drifted and would only show in a later chunk.
    EXPECT_EQ(whole.state().hState.toFloats(), parts.state().hState.toFloats());
    for (const auto& e : expected) {
        EXPECT_NE(e.token, unified_oracle::blankToken);
        // The joint model reports token / 256 as its probability, so a value paired with the wrong
        // token is noticed.
        EXPECT_FLOAT_EQ(e.prob, static_cast<float>(e.token) / 256);
        EXPECT_GE(e.frame, 40);
        // 26 frames from offset 40 end at 65.
        EXPECT_LT(e.frame, 66);
    }

    UnifiedRnntDecoder noProb(set.decoder, set.jointWithoutProb, set.config);
    const auto withoutProb = noProb.decode(encoded, 0, 26, 40);
    ASSERT_EQ(withoutProb.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(withoutProb[k].token, expected[k].token);
        // Without a probability output the tokens stay the same and the probability is reported as
        // 0.
        EXPECT_EQ(withoutProb[k].prob, 0.0f);
    }
}

} // namespace
} // namespace kelvane
