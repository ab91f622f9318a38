/*
 * Checks that the output of one model can be handed to the next under another name without copying
 * the array. The tests compare object identity, not contents, since a copy with equal values would
 * pass a comparison of numbers. `chain` renames one feature of a source, and `batchProvider` pairs
 * waveforms with masks.
 */
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"
#include "speech/Shared/ZeroCopyFeatureProvider.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLMultiArrayDataType;

TEST(ZeroCopyFeatureProvider, ChainsShareTheSourceValue) {
    MLMultiArray encoder({1, 4}, MLMultiArrayDataType::float32);
    auto source = MLDictionaryFeatureProvider::of({{"encoder", encoder}});
    auto chained = ZeroCopyFeatureProvider::chain(source, "encoder", "encoder_output");
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->featureNames(), std::vector<std::string>{"encoder_output"});
    EXPECT_TRUE(chained->featureValue("encoder_output")->multiArrayValue()->isSameObject(encoder));
    // The chained provider shows only the new name; the source's own name is not carried over.
    EXPECT_FALSE(chained->featureValue("encoder"));
    EXPECT_FALSE(ZeroCopyFeatureProvider::chain(source, "missing", "x"));

    // `stale` is passed under the same name as the chained feature. The source's array has to win,
    // while the extra `weights` input is kept beside it.
    MLMultiArray mask({1, 4}, MLMultiArrayDataType::float32), stale({1, 4}, MLMultiArrayDataType::float32);
    auto diarizer = ZeroCopyDiarizerFeatureProvider::chain(
        source, "encoder", "fbank_features", {{"weights", MLFeatureValue(mask)}, {"fbank_features", MLFeatureValue(stale)}});
    ASSERT_TRUE(diarizer);
    EXPECT_EQ(diarizer->featureNames(), (std::vector<std::string>{"fbank_features", "weights"}));
    EXPECT_TRUE(diarizer->featureValue("fbank_features")->multiArrayValue()->isSameObject(encoder));
    EXPECT_FALSE(ZeroCopyDiarizerFeatureProvider::chain(source, "missing", "x"));
}

TEST(ZeroCopyFeatureProvider, BatchPairsAsManyAsTheShorterList) {
    std::vector<MLMultiArray> waveforms, masks;
    for (int k = 0; k < 3; ++k) waveforms.emplace_back(std::vector<std::int64_t>{1, 8}, MLMultiArrayDataType::float32);
    for (int k = 0; k < 2; ++k) masks.emplace_back(std::vector<std::int64_t>{1, 2}, MLMultiArrayDataType::float32);
    auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waveforms, masks);
    // Three waveforms and two masks give two pairs; the third waveform is left out. Index 1 is the
    // last pair, and checking it shows that both lists advance together.
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_TRUE(batch[1]->featureValue("waveform")->multiArrayValue()->isSameObject(waveforms[1]));
    EXPECT_TRUE(batch[1]->featureValue("mask")->multiArrayValue()->isSameObject(masks[1]));
}

} // namespace
} // namespace kelvane
