/*
 * Checks the Cohere decoding loop and the helpers it is built from. The fixture writes generated
 * models to disk, loads them and runs decodeCacheExternal, which feeds the ten prompt tokens one
 * step at a time and then its own choices, passing the caches from step to step. Where a test must
 * see or falsify what goes in and out of a step, a scripted model takes the decoder's place. The
 * penalties, masks, array conversions, frame count and text conversion are tested directly through
 * tables of inputs and results.
 */
#include "platform/ml/Float16.h"
#include "speech/ASR/Cohere/CohereAsrError.h"
#include "speech/ASR/Cohere/CoherePipeline.h"
#include "tests/platform/ml/MlTestSupport.h"
#include "tests/speech/ASR/Cohere/support/CohereOracleModels.h"
#include "tests/speech/ASR/Parakeet/support/OracleModelParts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace kelvane;
namespace fs = std::filesystem;
using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLModel;
using tolvek::ml::MLModelDescription;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;
using Language = CohereAsrConfig::Language;
using Variant = CoherePipeline::DecoderVariant;

namespace {

CohereMelSpectrogram::Config melConfig() { return {16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 5.960464477539063e-08f, 1e-5f}; }

std::vector<float> values(const MLMultiArray& array) { return array.toFloats(); }

// Returns the message of whatever standard exception the call throws. A call that succeeds yields
// "no error", so a missing failure shows up as a readable mismatch in the comparison.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

class CohereDecoding : public ::testing::Test {
protected:
    CoherePipeline::LoadedModels load(const cohere_oracle::DecoderOptions& options = {}) {
        // The counter gives each load its own folder, so a test can load decoders with different
        // options without one overwriting another.
        const fs::path folder = fs::path(dir.path()) / ("cohere" + std::to_string(count++));
        cohere_oracle::writeModelFolder(folder, {}, options);
        // The mask option decides the variant: a fixed-width self mask belongs to v2, a growing
        // one to v1. The folder is passed three times because all parts were written to the same
        // place.
        return CoherePipeline::loadModels(folder, folder, folder, options.staticSelfMask ? Variant::v2 : Variant::v1,
                                          tolvek::ml::MLComputeUnits::cpuAndGPU);
    }
    // The encoder output of a full window: 438 valid positions, so decoding starts with 104.
    std::vector<int> decode(const CoherePipeline::LoadedModels& models, int maxNewTokens, float penalty = 1.0f, int ngram = 0) {
        // The array's contents are left unset because the tests choose the tokens through the
        // follower table in the options. Its shape and the 438 valid positions are what matter
        // here.
        const MLMultiArray hidden({1, 438, 8}, MLMultiArrayDataType::float32);
        return pipeline.decodeCacheExternal(hidden, 438, Language::english, maxNewTokens, penalty, ngram, *models.decoder,
                                            CoherePipeline::usesStaticSelfMask(models.decoderVariant));
    }
    tolvek::testing::TempDir dir;
    int count = 0;
    CoherePipeline pipeline{std::make_unique<CohereMelSpectrogram>(melConfig())};
};

tolvek::ml::MLFeatureDescription feature(const std::string& name, std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
    return tolvek::ml::testing::arrayFeature(name, std::move(shape), type);
}

// The decoder's inputs as a scripted model declares them (caches of float16).
MLModelDescription decoderDescription() {
    MLModelDescription d;
    std::vector<tolvek::ml::MLFeatureDescription> inputs{
        feature("input_id", {1, 1}, MLMultiArrayDataType::int32), feature("position_id", {1, 1}, MLMultiArrayDataType::int32),
        feature("encoder_hidden_states", {1, 438, 8}, MLMultiArrayDataType::float32),
        feature("cross_attention_mask", {1, 1, 1, 438}, MLMultiArrayDataType::float16),
        feature("attention_mask", {1, 1, 1, 108}, MLMultiArrayDataType::float16)};
    // Eight layers with a key and a value cache each add 16 inputs to the five above. The
    // attention mask is declared 108 wide, which is why the scripted tests decode with the static
    // mask.
    for (int i = 0; i < 8; ++i) {
        inputs.push_back(feature("k_cache_" + std::to_string(i), {1, 8, 108, 128}, MLMultiArrayDataType::float16));
        inputs.push_back(feature("v_cache_" + std::to_string(i), {1, 8, 108, 128}, MLMultiArrayDataType::float16));
    }
    // The description keeps names in order and features by name separately, so both have to be
    // filled from the same list.
    for (auto& input : inputs) {
        d.inputOrder.push_back(input.name);
        d.inputDescriptionsByName[input.name] = input;
    }
    return d;
}

// The array has 64 scores, so scripted decoders must choose ids below 64 and cannot use the 104
// and 105 of the generated models.
MLMultiArray oneHot(int token) {
    MLMultiArray logits({1, 64}, MLMultiArrayDataType::float32);
    logits.set(token, 1.0);
    return logits;
}

} // namespace

TEST_F(CohereDecoding, TheCacheTypeComesFromKCache0) {
    struct Case {
        MLMultiArrayDataType type;
        bool staticMask;
        bool halfLogits;
    };
    // The four rows cover each pairing of cache type with mask style, and both logit precisions
    // meet each cache type and each mask style once.
    const Case cases[] = {{MLMultiArrayDataType::float16, true, false},
                          {MLMultiArrayDataType::float32, true, true},
                          {MLMultiArrayDataType::float16, false, true},
                          {MLMultiArrayDataType::float32, false, false}};
    for (const Case& c : cases) {
        cohere_oracle::DecoderOptions options;
        options.cacheType = c.type;
        options.staticSelfMask = c.staticMask;
        options.halfLogits = c.halfLogits;
        // 105 has no follower, so the end token comes after it. The tenth prediction, on the last
        // prompt token, gives 104, the eleventh gives 105 and the twelfth the end token, which is
        // not returned: two tokens from twelve predictions.
        options.next = {{104, 105}};
        const auto models = load(options);
        EXPECT_EQ(CoherePipeline::cacheDataType(*models.decoder), c.type);
        // The runtime refuses masks or caches of another type, so decoding proves them.
        EXPECT_EQ(decode(models, 20), (std::vector<int>{104, 105})) << static_cast<int>(c.type) << c.staticMask;
        EXPECT_EQ(models.decoder->predictionCount(), 12u);
    }
    // Without a declared "k_cache_0" the caches are float16.
    MLModelDescription none;
    const auto scripted = MLModel::scripted(
        none, [](const MLFeatureProvider&, tolvek::ml::MLState*) { return std::make_shared<MLDictionaryFeatureProvider>(); });
    EXPECT_EQ(CoherePipeline::cacheDataType(*scripted), MLMultiArrayDataType::float16);
}

TEST_F(CohereDecoding, TheStepBudget) {
    cohere_oracle::DecoderOptions endless;
    // The two tokens follow each other forever and no end token appears, so the step budget alone
    // ends each run.
    endless.next = {{104, 105}, {105, 104}};
    const auto models = load(endless);
    struct Case {
        int maxNewTokens;
        std::size_t tokens;
        std::uint64_t predictions;
    };
    // The loop runs for 10 + maxNewTokens steps, held between 0 and 108, and the first nine steps
    // produce no token. A limit of 5 gives 15 predictions and 6 tokens, and 200 is cut to 108
    // predictions and 99 tokens. With -3 the run ends after 7 steps, still inside the prompt, and
    // with -10 it does not start.
    const Case cases[] = {{0, 1, 10}, {5, 6, 15}, {98, 99, 108}, {200, 99, 108}, {-3, 0, 7}, {-10, 0, 0}};
    std::uint64_t before = 0;
    for (const Case& c : cases) {
        const auto tokens = decode(models, c.maxNewTokens);
        EXPECT_EQ(tokens.size(), c.tokens) << c.maxNewTokens;
        // The count grows over the life of the model, which all rows share, so each row looks at
        // the difference from the one before.
        EXPECT_EQ(models.decoder->predictionCount() - before, c.predictions) << c.maxNewTokens;
        before = models.decoder->predictionCount();
    }
}

// The limit of 3 in the last call gives four tokens, since the final prompt step already yields
// one before the limit starts to count.
TEST_F(CohereDecoding, PenaltiesChangeTheChosenTokens) {
    cohere_oracle::DecoderOptions endless;
    endless.next = {{104, 105}, {105, 104}};
    const auto models = load(endless);
    // With n = 1 every token fed before is banned: once 104 comes round again the one-hot
    // scores leave only zeros, so token 0 wins, and 0 is followed by the end token.
    EXPECT_EQ(decode(models, 20, 1.0f, 1), (std::vector<int>{104, 105, 0}));
    // Scores of 1 divided by a penalty of 2 still win over zeros.
    EXPECT_EQ(decode(models, 3, 2.0f, 0), (std::vector<int>{104, 105, 104, 105}));
}

TEST(CoherePenalties, RepetitionPenaltyTable) {
    struct Case {
        std::vector<float> scores;
        std::vector<int> history;
        float penalty;
        std::vector<float> expected;
    };
    // A positive score is divided by the penalty and a negative one multiplied, so both fall: with
    // 2, the scores 2 and -2 become 1 and -4. Each token is penalised once however often it
    // occurs, as {0, 1, 0, 0} shows. Ids outside the scores, such as 7 and -1, are skipped, and a
    // zero score stays zero.
    const Case cases[] = {
        {{2, -2, 4}, {0, 1}, 1.0f, {2, -2, 4}},     {{2, -2, 4}, {}, 2.0f, {2, -2, 4}}, {{2, -2, 4}, {0, 1, 0, 0}, 2.0f, {1, -4, 4}},
        {{0, -2, 4}, {0, 7, -1}, 2.0f, {0, -2, 4}}, {{3, 3, 3}, {2}, 1.5f, {3, 3, 2}},
    };
    for (const Case& c : cases) {
        std::vector<float> scores = c.scores;
        CoherePipeline::applyRepetitionPenalty(scores, c.history, c.penalty);
        EXPECT_EQ(scores, c.expected);
    }
}

TEST(CoherePenalties, NoRepeatNgramTable) {
    constexpr float x = -1e9f;
    struct Case {
        std::vector<int> history;
        int n;
        std::vector<float> expected; // over ids 0 ... 7, from all ones
    };
    // The last n - 1 tokens are looked up earlier in the history, and whatever followed them there
    // is banned. For n = 3 the ending 5, 6 was followed by 7, so 7 is banned; for n = 2 the ending
    // 1 was followed by both 2 and 3. With n = 1 the whole history is banned, and n = 0 turns the
    // rule off. A history too short for a match changes nothing, and a banned id beyond the
    // scores, such as 9, is ignored.
    const Case cases[] = {
        {{5, 6, 7, 5, 6}, 3, {1, 1, 1, 1, 1, 1, 1, x}},
        {{5, 6, 7, 5, 6}, 0, {1, 1, 1, 1, 1, 1, 1, 1}},
        {{5, 6, 7}, 1, {1, 1, 1, 1, 1, x, x, x}},
        {{5, 6}, 3, {1, 1, 1, 1, 1, 1, 1, 1}},
        {{1, 2, 1, 3, 1}, 2, {1, 1, x, x, 1, 1, 1, 1}},
        {{1, 9, 1}, 2, {1, 1, 1, 1, 1, 1, 1, 1}},
        {{4}, 4, {1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        std::vector<float> scores(8, 1.0f);
        CoherePipeline::applyNoRepeatNgram(scores, c.history, c.n);
        EXPECT_EQ(scores, c.expected) << c.n;
    }
}

TEST(CohereMasks, CrossAndSelfAttentionMasks) {
    // Half precision holds -10000 exactly, because its values in that range are 8 apart and 10000
    // is a multiple of 8. The same constant can therefore be compared exactly for all three types.
    constexpr float m = -10000.0f;
    for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::float64}) {
        const auto cross = CoherePipeline::buildCrossAttentionMask(5, 3, type);
        EXPECT_EQ(cross.shape(), (std::vector<std::int64_t>{1, 1, 1, 5}));
        EXPECT_EQ(cross.dataType(), type);
        EXPECT_EQ(values(cross), (std::vector<float>{0, 0, 0, m, m}));
        // The valid length is limited to the width of the mask. A length of 5 or 9 opens all five
        // positions, and -2 in the last check blocks all three.
        EXPECT_EQ(values(CoherePipeline::buildCrossAttentionMask(5, 5, type)), std::vector<float>(5, 0.0f));
        EXPECT_EQ(values(CoherePipeline::buildCrossAttentionMask(5, 9, type)), std::vector<float>(5, 0.0f));
        EXPECT_EQ(values(CoherePipeline::buildCrossAttentionMask(3, -2, type)), std::vector<float>(3, m));

        const auto first = values(CoherePipeline::buildSelfAttentionMask(0, true, type));
        // The lines below index up to 107, so a wrong width has to end the test here.
        ASSERT_EQ(first.size(), 108u);
        EXPECT_EQ(first[0], 0.0f);
        EXPECT_EQ(first[1], m);
        EXPECT_EQ(first[107], m);
        // At a given step the static mask opens positions 0 up to and including that step. Step
        // 106 leaves only the last one blocked, and step 107 opens all 108.
        const auto late = values(CoherePipeline::buildSelfAttentionMask(106, true, type));
        EXPECT_EQ(late[106], 0.0f);
        EXPECT_EQ(late[107], m);
        EXPECT_EQ(values(CoherePipeline::buildSelfAttentionMask(107, true, type)), std::vector<float>(108, 0.0f));
        // The growing mask has no blocked positions; its width carries the information instead.
        // Step 41 gives 42 zeros.
        for (const int step : {0, 1, 41}) {
            const auto growing = CoherePipeline::buildSelfAttentionMask(step, false, type);
            EXPECT_EQ(growing.shape(), (std::vector<std::int64_t>{1, 1, 1, step + 1}));
            EXPECT_EQ(values(growing), std::vector<float>(static_cast<std::size_t>(step + 1), 0.0f));
        }
    }
}

TEST(CohereArrays, ZeroFillAndLogitsOfEveryType) {
    for (const auto type :
         {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::int32, MLMultiArrayDataType::float64}) {
        MLMultiArray array({2, 3}, type);
        // Fills the array with -2 to 3. Whole numbers are used so that the int32 array holds the
        // same values as the floating-point ones.
        for (std::int64_t k = 0; k < 6; ++k) array.set(k, static_cast<double>(k) - 2.0);
        EXPECT_EQ(CoherePipeline::copyLogitsFloat32(array), (std::vector<float>{-2, -1, 0, 1, 2, 3}));
        CoherePipeline::zeroFill(array);
        EXPECT_EQ(values(array), std::vector<float>(6, 0.0f));
    }
    // A float16 infinity and a padded row survive the conversion.
    auto* storage = new std::vector<std::uint16_t>(8, tolvek::ml::floatToHalf(7.0f));
    (*storage)[1] = tolvek::ml::floatToHalf(std::numeric_limits<float>::infinity());
    // With strides of 4 and 1, row 0 is read from elements 0 and 1 and row 1 from elements 4 and
    // 5; the rest is padding. The array takes over the heap vector through the deleter, so nothing
    // else may free it.
    const MLMultiArray padded(storage->data(), {2, 2}, MLMultiArrayDataType::float16, {4, 1}, [storage](void*) { delete storage; });
    EXPECT_EQ(CoherePipeline::copyLogitsFloat32(padded), (std::vector<float>{7, std::numeric_limits<float>::infinity(), 7, 7}));
}

TEST(CohereEncoderFrames, ValidPositionsScaleWithTheFeatures) {
    struct Case {
        int featureLength, seqLen, expected;
    };
    // The result is featureLength * 438 / 3500 rounded up, then held between 1 and seqLen. For 100
    // that is 12.5, giving 13, and for 1000 it is 125.1, giving 126. An empty input still counts
    // as one position, and a sequence of 200 limits 438 to 200.
    const Case cases[] = {{3500, 438, 438}, {100, 438, 13}, {1, 438, 1}, {0, 438, 1}, {3500, 200, 200}, {1000, 438, 126}};
    for (const Case& c : cases)
        EXPECT_EQ(CoherePipeline::encoderValidFrames(c.featureLength, c.seqLen, 3500, 438), c.expected) << c.featureLength;
}

TEST_F(CohereDecoding, CachesPassFromOutputsToInputsByReference) {
    // A decoder that checks every cache it is given is the array it returned a step before.
    std::map<std::string, MLMultiArray> returned;
    int step = 0, mismatches = 0;
    const auto decoder = MLModel::scripted(decoderDescription(), [&](const MLFeatureProvider& input, tolvek::ml::MLState*) {
        std::map<std::string, MLMultiArray> outputs;
        for (int i = 0; i < 8; ++i) {
            for (const char* kind : {"k_cache_", "v_cache_"}) {
                const std::string name = kind + std::to_string(i);
                const MLMultiArray given = *input.featureValue(name)->multiArrayValue();
                // Object identity is compared, not content, so a loop that copied the caches would
                // be counted as a mismatch. The first step is left out because nothing has been
                // returned yet.
                if (step > 0 && !given.isSameObject(returned[name])) ++mismatches;
                MLMultiArray next({1, 8, 108, 128}, MLMultiArrayDataType::float16);
                returned[name] = next;
                outputs[name + "_out"] = next;
            }
        }
        ++step;
        // The counter has already moved on, so the first call scores 41. Results of the nine steps
        // before the last prompt token are discarded, the tenth call gives 50, the eleventh 51,
        // and the twelfth returns the end token 3.
        outputs["logits"] = oneHot(step < 12 ? 40 + step : 3);
        return std::make_shared<MLDictionaryFeatureProvider>(MLDictionaryFeatureProvider::of(outputs));
    });
    const MLMultiArray hidden({1, 438, 8}, MLMultiArrayDataType::float32);
    const auto tokens = pipeline.decodeCacheExternal(hidden, 438, Language::german, 50, 1.0f, 0, *decoder, true);
    EXPECT_EQ(tokens, (std::vector<int>{50, 51}));
    EXPECT_EQ(step, 12);
    EXPECT_EQ(mismatches, 0);
}

TEST_F(CohereDecoding, MissingOrMalformedOutputsAreDecodingFailures) {
    struct Case {
        const char* what;
        std::function<std::map<std::string, MLMultiArray>(int step)> outputs;
        std::string error;
    };
    const auto caches = [](bool complete, std::vector<std::int64_t> shape) {
        std::map<std::string, MLMultiArray> outputs;
        for (int i = 0; i < 8; ++i) {
            outputs["k_cache_" + std::to_string(i) + "_out"] = MLMultiArray(shape, MLMultiArrayDataType::float16);
            // An incomplete set has all key caches but value caches for layers 0 to 2 only, so the
            // first gap is at layer 3, the layer named in the expected message.
            if (complete || i < 3)
                outputs["v_cache_" + std::to_string(i) + "_out"] = MLMultiArray(shape, MLMultiArrayDataType::float16);
        }
        return outputs;
    };
    const std::vector<std::int64_t> full{1, 8, 108, 128};
    const Case cases[] = {
        {"no logits", [&](int) { return caches(true, full); }, "Decoding failed: Decoder output missing 'logits'"},
        {"a cache missing",
         [&](int) {
             auto o = caches(false, full);
             o["logits"] = oneHot(40);
             return o;
         },
         "Decoding failed: Missing updated cache for layer 3"},
        {"a cache too small",
         [&](int) {
             auto o = caches(true, {1, 8, 50, 128});
             o["logits"] = oneHot(40);
             return o;
         },
         "Decoding failed: Decoder output `k_cache_0_out` has shape [1, 8, 50, 128]"},
    };
    for (const Case& c : cases) {
        int step = 0;
        const auto decoder = MLModel::scripted(decoderDescription(), [&](const MLFeatureProvider&, tolvek::ml::MLState*) {
            // The scripted model returns the same defective outputs at each step, so the first
            // prediction is enough to bring out the error.
            return std::make_shared<MLDictionaryFeatureProvider>(MLDictionaryFeatureProvider::of(c.outputs(step++)));
        });
        const MLMultiArray hidden({1, 438, 8}, MLMultiArrayDataType::float32);
        const std::string error =
            errorOf([&] { pipeline.decodeCacheExternal(hidden, 438, Language::english, 5, 1.0f, 0, *decoder, true); });
        // Only the start of the message is compared, which leaves room for further detail after
        // the shape.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
    }
}

TEST(CohereText, BytePiecesTokensAndControls) {
    // Ids 11 to 13 are the three UTF-8 bytes of "€", the last in lower-case hex. Id 14 looks like
    // a byte piece but has no hex digits, and ids 1, 2 and 99 are left out on purpose.
    std::unordered_map<int, std::string> vocabulary{
        {0, "<unk>"},   {3, "<|endoftext|>"}, {4, "x"},       {10, "\u2581w"}, {11, "<0xE2>"}, {12, "<0x82>"}, {13, "<0xac>"},
        {14, "<0xZZ>"}, {15, "ok"},           {16, "<|en|>"}, {17, ""},        {18, "<0x41>"}, {19, "\u2581"}};
    struct Case {
        std::vector<int> tokens;
        std::string text;
    };
    // Byte pieces are collected until an ordinary piece or the end, then decoded together; an
    // incomplete run becomes U+FFFD. Control tokens are dropped without ending a run, so 11, 16,
    // 12, 3, 13 still gives "€". Ids 0 to 4 are skipped even where a piece exists, as are empty
    // and unknown ones. The word mark turns into a space, and spaces at either end of the text are
    // trimmed.
    const Case cases[] = {
        {{}, ""},
        {{11, 12, 13}, "€"},
        {{11, 15}, "\uFFFDok"},
        {{14}, "<0xZZ>"},
        {{0, 1, 2, 3, 4, 10, 16, 17, 99}, "w"},
        {{19, 10, 15, 19}, "wok"},
        {{11, 16, 12, 3, 13}, "€"},
        {{18, 18, 10}, "AA w"},
        {{10, 11}, "w\uFFFD"},
    };
    for (const Case& c : cases) EXPECT_EQ(CoherePipeline::convertTokensToText(c.tokens, vocabulary), c.text);
    // A byte piece is exactly "<0x", two hex digits in either case, and ">". One digit, three
    // digits, a non-hex letter or a wrong bracket gives no value.
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0xff>"), std::uint8_t{255});
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0x7F>"), std::uint8_t{127});
    for (const char* other : {"<0x1>", "<0x123>", "<0xG1>", "(0x41)", "<0x41]", "<1x41>"})
        EXPECT_FALSE(CoherePipeline::parseByteFallback(other)) << other;
}

TEST_F(CohereDecoding, LoadingChecksTheDecoderAndTheVocabulary) {
    const fs::path folder = fs::path(dir.path()) / "models";
    cohere_oracle::writeModelFolder(folder);
    using tolvek::ml::MLComputeUnits;
    // The generated folder holds the v2 decoder, so asking for v1 must fail. The message names
    // both the path and the variant, and there is no fallback to the decoder that is present.
    EXPECT_EQ(errorOf([&] { CoherePipeline::loadModels(folder, folder, folder, Variant::v1, MLComputeUnits::all); }),
              "Model not found: Decoder not found at " + (folder / "cohere_decoder_cache_external.mlmodelc").string() +
                  " (variant: v1).");
    const auto loaded = CoherePipeline::loadModels(folder, folder, folder, Variant::v2, MLComputeUnits::cpuOnly);
    EXPECT_EQ(loaded.decoderVariant, Variant::v2);
    EXPECT_EQ(loaded.encoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(loaded.vocabulary.at(13764), "\u2581");

    const fs::path plain = fs::path(dir.path()) / "plain";
    cohere_oracle::DecoderOptions withoutCaches;
    withoutCaches.withCaches = false;
    cohere_oracle::writeModelFolder(plain, {}, withoutCaches);
    // With the vocabulary gone as well, two things are wrong with this folder. Getting the
    // decoder's message proves that the cache check comes first.
    fs::remove(plain / "vocab.json");
    const fs::path decoderPath = plain / "cohere_decoder_cache_external_v2.mlmodelc";
    EXPECT_EQ(errorOf([&] { CoherePipeline::loadModels(plain, plain, plain, Variant::v2, MLComputeUnits::all); }),
              "Decoding failed: Decoder at " + decoderPath.string() + " is not cache-external (missing k_cache_0).")
        << "refused before the vocabulary is read";

    struct Vocab {
        const char* json;
        std::string error;
    };
    // Both texts are valid JSON of the wrong form: an array instead of an object, and an object
    // whose value is a number instead of a string. They share one error.
    const Vocab vocabularies[] = {{"[\"a\"]", "Model not found: Invalid vocab.json format"},
                                  {"{\"1\": 2}", "Model not found: Invalid vocab.json format"}};
    for (const Vocab& v : vocabularies) {
        oracle_parts::writeText(folder / "vocab.json", v.json);
        EXPECT_EQ(errorOf([&] { CoherePipeline::loadModels(folder, folder, folder, Variant::v2, MLComputeUnits::all); }), v.error);
    }
    // Keys must be whole numbers, with an optional sign. The empty key and "abc" are dropped
    // without an error, while "+7", "-2" and "12" become 7, -2 and 12, which leaves three entries.
    oracle_parts::writeText(folder / "vocab.json", R"({"": "empty", "abc": "letters", "+7": "plus", "-2": "minus", "12": "twelve"})");
    const auto keyed = CoherePipeline::loadModels(folder, folder, folder, Variant::v2, MLComputeUnits::all).vocabulary;
    EXPECT_EQ(keyed.size(), 3u);
    EXPECT_EQ(keyed.at(7), "plus");
    EXPECT_EQ(keyed.at(-2), "minus");
    oracle_parts::writeText(folder / "vocab.json", "{");
    // Text that is not JSON at all leaves loadModels as the JSON library's own parse_error, so
    // callers cannot rely on CohereAsrError alone for a bad vocabulary.
    EXPECT_THROW(CoherePipeline::loadModels(folder, folder, folder, Variant::v2, MLComputeUnits::all), nlohmann::json::parse_error);
}
