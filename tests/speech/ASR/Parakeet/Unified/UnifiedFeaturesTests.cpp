/*
 * Checks what goes into the models: mel features normalised per bin, their layout and valid
 * length, and the providers that hand arrays over by input name. The feature tests follow audio
 * from a padded window to the mel array and its frame count. The provider tests work from both
 * ends: a recording provider shows which names a prediction asks for, and arrays tagged with
 * distinct numbers show that each name returns the right one.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"
#include "speech/ASR/Parakeet/Unified/UnifiedFeatureProviders.h"
#include "speech/ASR/Parakeet/Unified/UnifiedMelExtractor.h"

#include "platform/ml/MLModel.h"
#include "tests/platform/ml/MlTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <set>

namespace kelvane {
namespace {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLModelDescription;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;
using tolvek::ml::MLState;

TEST(UnifiedMelExtractor, NormalisesEachBinOverItsValidFramesOnly) {
    // Frame-major, 2 bins, 4 frames of which 3 are valid.
    std::vector<float> values{1, 10, 2, 10, 3, 10, 99, 99};
    // Frame t of bin f sits at t * 2 + f. The 99s belong to the invalid frame and must not count:
    // with them the mean of bin 0 would be 26.25 instead of 2.
    UnifiedMelExtractor::normalizePerFeature(values, 2, 4, 3);
    // The deviation is sqrt((1 + 0 + 1) / (3 - 1)) = 1. The small constant is added to it, which
    // keeps the constant bin 1 from dividing by zero.
    const float d = 1.0f + 1e-5f; // bin 0: mean 2, deviation 1 (divisor 2)
    EXPECT_NEAR(values[0], -1 / d, 1e-6);
    EXPECT_NEAR(values[2], 0, 1e-6);
    EXPECT_NEAR(values[4], 1 / d, 1e-6);
    EXPECT_NEAR(values[1], 0, 1e-6); // a constant bin stays finite
    // Frames past the valid count are overwritten with 0, not left as they were.
    EXPECT_EQ(values[6], 0);
    EXPECT_EQ(values[7], 0);

    std::vector<float> one{5, -3, 7, 7};
    UnifiedMelExtractor::normalizePerFeature(one, 2, 2, 1); // one frame: divisor 1, value - mean = 0
    EXPECT_EQ(one, (std::vector<float>{0, 0, 0, 0}));

    std::vector<float> none{5, -3, 7, 7};
    // The usual divisor of count - 1 would be 0 here.
    UnifiedMelExtractor::normalizePerFeature(none, 2, 2, 0);
    // Without a valid frame there is no mean to take, and the whole array becomes 0.
    EXPECT_EQ(none, (std::vector<float>{0, 0, 0, 0}));
}

TEST(UnifiedMelExtractor, WindowGivesTheEncoderLayoutAndValidLength) {
    const auto config = UnifiedConfig::streaming320ms();
    const auto extractor = UnifiedMelExtractor::standard(config.melFeatures, config.windowSamples());
    // One frame per 160 samples plus one: 592 + 1 = 593.
    EXPECT_EQ(extractor.totalFrames, 94720 / 160 + 1);
    EXPECT_EQ(UnifiedMelExtractor::standard(128, UnifiedConfig::streaming2080ms().windowSamples()).totalFrames, 769);
    EXPECT_EQ(UnifiedMelExtractor::standard(128, 240000).totalFrames, 1501);

    struct Case {
        int validCount;
        int validFrames;
    };
    // A frame is valid only when its 160 samples are all there: 159 give 0 and 319 give 1. Even a
    // full window gives 592 of the 593 frames, so the last one stays 0.
    for (const Case c : {Case{0, 0}, Case{159, 0}, Case{160, 1}, Case{319, 1}, Case{16000, 100}, Case{94720, 592}}) {
        SCOPED_TRACE(c.validCount);
        std::vector<float> window(static_cast<std::size_t>(extractor.windowSamples), 0.0f);
        // The samples after validCount stay 0, like the padding of a short stream.
        for (int i = 0; i < c.validCount; ++i) window[static_cast<std::size_t>(i)] = 0.3f * std::sin(0.05f * i) + 0.01f * (i % 7);
        const auto features = extractor.features(window, c.validCount);
        EXPECT_EQ(features.mel.shape(), (std::vector<std::int64_t>{1, 128, extractor.totalFrames}));
        EXPECT_EQ(features.length.dataType(), MLMultiArrayDataType::int32);
        EXPECT_EQ(features.length.shape(), (std::vector<std::int64_t>{1}));
        EXPECT_EQ(features.length[0], c.validFrames);
        for (int f : {0, 64, 127}) {
            double sum = 0;
            for (int t = 0; t < extractor.totalFrames; ++t) {
                // Here the bin comes before the frame, the reverse of the frame-major order that
                // normalizePerFeature works on.
                const double v = features.mel.at({0, f, t});
                // A single valid frame equals its own mean, so it is exactly 0 like the padding.
                if (t >= c.validFrames || c.validFrames == 1) {
                    EXPECT_EQ(v, 0) << f << " " << t;
                }
                sum += v;
            }
            // The mean is taken over the valid frames alone, and with none there is nothing to
            // divide by.
            if (c.validFrames > 0) {
                EXPECT_NEAR(sum / c.validFrames, 0, 1e-3);
            }
        }
    }
    // The buffer must span the whole window even when the valid count is small; padding it is the
    // caller's task.
    std::vector<float> shortWindow(100, 0.0f);
    EXPECT_THROW(extractor.features(shortWindow, 100), std::invalid_argument);
}

// Answers every name it is asked for and notes the names.
class AnswersEverything : public MLFeatureProvider {
public:
    explicit AnswersEverything(MLMultiArray value) : value_(std::move(value)) {}
    // Lists no names, so whatever gets recorded was not learned from this provider.
    std::vector<std::string> featureNames() const override { return {}; }
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
        // featureValue is const, so the lock and the recorded names are mutable.
        std::lock_guard lock(mutex_);
        asked_.insert(name);
        return MLFeatureValue(value_);
    }
    std::set<std::string> asked() const {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so later requests do not change what the caller
        // holds.
        return asked_;
    }

private:
    MLMultiArray value_;
    mutable std::mutex mutex_;
    mutable std::set<std::string> asked_;
};

MLModelDescription describing(const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& inputs,
                              MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    MLModelDescription d;
    for (const auto& [name, shape] : inputs) {
        d.inputDescriptionsByName[name] = tolvek::ml::testing::arrayFeature(name, shape, type);
        // The names are kept in a vector as well, which preserves the order the caller gave.
        d.inputOrder.push_back(name);
    }
    // The single output has to match what one() returns.
    d.outputDescriptionsByName["out"] = tolvek::ml::testing::arrayFeature("out", {1});
    d.outputOrder.push_back("out");
    return d;
}

std::shared_ptr<MLFeatureProvider> one() {
    MLMultiArray out({1}, MLMultiArrayDataType::float32);
    return std::make_shared<MLDictionaryFeatureProvider>(MLDictionaryFeatureProvider::of({{"out", out}}));
}

// The unified providers answer any name, so they are only correct if a prediction asks for
// the declared inputs alone, before and while the script runs.
TEST(UnifiedFeatureProviders, APredictionAsksOnlyForTheDeclaredInputs) {
    // The script ignores its inputs, so each recorded name was asked for by the prediction itself.
    const auto model = MLModel::scripted(describing({{"encoder_step", {1, 1}}, {"decoder_step", {1, 1}}}),
                                         [](const MLFeatureProvider&, MLState*) { return one(); });
    AnswersEverything provider(MLMultiArray({1, 1}, MLMultiArrayDataType::float32));
    model->prediction(provider);
    // A set hides repeated requests: asking twice for a declared input is accepted, asking once
    // for another name is not.
    EXPECT_EQ(provider.asked(), (std::set<std::string>{"encoder_step", "decoder_step"}));
}

MLMultiArray tagged(std::vector<std::int64_t> shape, MLMultiArrayDataType type, double tag) {
    MLMultiArray array(shape, type);
    // Only the first element carries the tag, and that is the one the checks read.
    array.set(0, tag);
    return array;
}

TEST(UnifiedFeatureProviders, EachDeclaredNameGetsItsOwnValue) {
    using T = MLMultiArrayDataType;
    auto tag = [](const MLFeatureProvider& in, const std::string& name) { return (*in.featureValue(name)->multiArrayValue())[0]; };
    {
        const UnifiedEncoderFeatureProvider p(tagged({1, 2, 3}, T::float32, 1), tagged({1}, T::int32, 2));
        EXPECT_EQ(p.featureNames(), (std::vector<std::string>{"mel", "mel_length"}));
        EXPECT_EQ(tag(p, "mel"), 1);
        EXPECT_EQ(tag(p, "mel_length"), 2);
    }
    {
        // The constructor takes the two states first, while featureNames lists the targets first.
        // Both states have the same shape, so only the tags would reveal a swap.
        const UnifiedDecoderFeatureProvider p(tagged({2, 1, 3}, T::float32, 1), tagged({2, 1, 3}, T::float32, 2),
                                              tagged({1, 1}, T::int32, 3), tagged({1}, T::int32, 4));
        EXPECT_EQ(p.featureNames(), (std::vector<std::string>{"targets", "target_length", "h_in", "c_in"}));
        EXPECT_EQ(tag(p, "h_in"), 1);
        EXPECT_EQ(tag(p, "c_in"), 2);
        EXPECT_EQ(tag(p, "targets"), 3);
        EXPECT_EQ(tag(p, "target_length"), 4);
    }
    {
        // Both steps have the same shape here too, so a shape check could not tell them apart.
        const UnifiedJointDecisionFeatureProvider p(tagged({1, 4, 1}, T::float32, 1), tagged({1, 4, 1}, T::float32, 2));
        EXPECT_EQ(p.featureNames(), (std::vector<std::string>{"encoder_step", "decoder_step"}));
        EXPECT_EQ(tag(p, "encoder_step"), 1);
        EXPECT_EQ(tag(p, "decoder_step"), 2);
    }
}

} // namespace
} // namespace kelvane
