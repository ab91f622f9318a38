#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/Download/SortformerConfig.h"

#include <gtest/gtest.h>

#include <cstdlib>

using kelvane::Repo;
using kelvane::SortformerConfig;
using kelvane::ModelNames::NameSet;
namespace ModelNames = kelvane::ModelNames;

namespace {

NameSet required(Repo repo, std::optional<std::string> variant = std::nullopt) {
    return ModelNames::getRequiredModelNames(repo, variant);
}

} // namespace

TEST(ModelNames, RequiredSetsPerRepositoryAndVariant) {
    struct Case {
        Repo repo;
        std::optional<std::string> variant;
        NameSet expected;
    };
    const NameSet kokoroStages{"KokoroAlbert.mlmodelc",  "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
                               "KokoroProsody.mlmodelc", "KokoroNoise_v2.mlmodelc",   "KokoroVocoder.mlmodelc",
                               "KokoroTail.mlmodelc"};
    auto withStages = [&](NameSet extra) {
        extra.insert(kokoroStages.begin(), kokoroStages.end());
        return extra;
    };
    const NameSet styleBase{"text_encoder_fp16.mlmodelc",       "bert_fp16.mlmodelc",
                            "ref_encoder_fp16.mlmodelc",        "fused_diffusion_sampler_fp16.mlmodelc",
                            "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
                            "decoder_pre_fp16.mlmodelc",        "decoder_upsample_fp16.mlmodelc"};
    const NameSet supertonicBase{"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json",
                                 "unicode_indexer.json"};
    auto supertonic = [&](NameSet extra) {
        extra.insert(supertonicBase.begin(), supertonicBase.end());
        return extra;
    };
    const Case cases[] = {
        {Repo::parakeetV3,
         std::nullopt,
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3, "int4", {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3, "INT4", {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV2, std::nullopt, {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetTdtCtc110m, std::nullopt, {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetCtc06b, std::nullopt, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {Repo::senseVoiceSmall, "fp32", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}},
        {Repo::senseVoiceSmall, "other", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::diarizer,
         "offline",
         {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"}},
        {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::diarizer, std::nullopt, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::canary1bV2,
         std::nullopt,
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc", "vocab.json"}},
        {Repo::canary1bV2,
         "fp16",
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "vocab.json"}},
        {Repo::sortformer, "v3/palettized/Sortformer_v2.mlmodelc", {"v3/palettized/Sortformer_v2.mlmodelc"}},
        {Repo::lseendAmi, "100ms/ls_eend_ami_100ms", {"100ms/ls_eend_ami_100ms.mlmodelc"}},
        {Repo::styletts2, "t999", styleBase},
        {Repo::styletts2, "t128", {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
        {Repo::parakeetUnified,
         "streaming",
         {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json", "metadata.json"}},
        {Repo::parakeetUnified,
         "offline",
         {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json", "metadata.json",
          "parakeet_unified_encoder_int8.mlmodelc"}},
        {Repo::parakeetUnified,
         "offline-fp16",
         {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json", "metadata.json",
          "parakeet_unified_encoder.mlmodelc"}},
        {Repo::supertonic3, "ane-int8",
         supertonic({"VectorEstimatorVariants/VectorEstimator_L128_int8.mlmodelc",
                     "VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc",
                     "VectorEstimatorVariants/VectorEstimator_L512_int8.mlmodelc"})},
        {Repo::supertonic3, "dyn-fp16", supertonic({"VectorEstimatorVariants/VectorEstimator_fp16.mlmodelc"})},
        {Repo::supertonic3, std::nullopt, supertonic({"VectorEstimator.mlmodelc"})},
        {Repo::kokoro, std::nullopt, {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {Repo::kokoroAneZh, std::nullopt, withStages({"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"})},
        {Repo::nemotronStreaming560,
         std::nullopt,
         {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc",
          "tokenizer.json", "metadata.json"}},
        {Repo::pocketTts,
         std::nullopt,
         {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}},
        {Repo::neuTts,
         std::nullopt,
         {"LM-Prefill-T768-M2048-fp16.mlmodelc", "LM-Decode-M2048-fp16-stateful.mlmodelc", "NeuCodec-Decoder-fp16.mlmodelc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repo.rawValue() + " / " + c.variant.value_or("nil"));
        EXPECT_EQ(required(c.repo, c.variant), c.expected);
    }
    EXPECT_EQ(required(Repo::inflectNano).size(), 9u);
    EXPECT_TRUE(required(Repo::inflectNano).count("synthesizer_f2048.mlmodelc"));
    EXPECT_EQ(required(Repo::lseendDihard3).size(), 20u);
    EXPECT_TRUE(required(Repo::lseendDihard3).count("300ms/ls_eend_dih2_300ms.mlmodelc"));
    EXPECT_EQ(required(Repo::sortformer).size(), 7u);
    EXPECT_EQ(required(Repo::styletts2, "all").size(), 14u);
}

TEST(ModelNames, EveryRepositoryHasARequiredSet) {
    for (Repo repo : Repo::allCases()) EXPECT_FALSE(required(repo).empty()) << repo.rawValue();
}

TEST(ModelNames, LuxTtsVariantComesFromTheEnvironment) {
    const NameSet ane{"ane/TextEncoder.mlmodelc",
                      "ane/FmDecoder.mlmodelc",
                      "vocoder/Vocoder282.mlmodelc",
                      "vocoder/Vocoder555.mlmodelc",
                      "tokens.txt",
                      "config.json"};
    setenv("KELVANE_LUXTTS_VARIANT", "  ANE \n", 1);
    EXPECT_EQ(required(Repo::luxtts), ane);
    EXPECT_EQ(required(Repo::luxtts, "custom").count("custom/FmDecoder.mlmodelc"), 1u);
    setenv("KELVANE_LUXTTS_VARIANT", "cpu", 1);
    EXPECT_EQ(required(Repo::luxtts).count("gpu/TextEncoder.mlmodelc"), 1u);
    unsetenv("KELVANE_LUXTTS_VARIANT");
    EXPECT_EQ(ModelNames::LuxTts::defaultVariant(), "gpu");
}

TEST(ModelNames, VariantFileNameBuilders) {
    namespace S = ModelNames::Sortformer;
    EXPECT_EQ(S::Variant(S::Variant::balancedV2_1).fileName(S::ModelPrecision::palettized),
              "v3/palettized/SortformerNvidiaLow_v2.1.mlmodelc");
    EXPECT_EQ(S::bundle(S::defaultVariant), S::defaultBundle);
    EXPECT_EQ(S::offlineBundle(S::ModelPrecision::fp16), "v3/fp16/SortformerOffline_v2.1.mlmodelc");
    SortformerConfig config = SortformerConfig::highContextV2();
    EXPECT_EQ(S::bundle(config), "v3/fp16/SortformerNvidiaHigh_v2.mlmodelc");
    config.modelVariant.reset();
    EXPECT_EQ(S::bundle(config), std::nullopt);

    // Compatibility compares frames per step, FIFO and cache lengths only.
    SortformerConfig shifted = SortformerConfig::fastV2();
    shifted.chunkLen = 7;
    shifted.chunkRightContext = 6;
    shifted.modelVariant.reset();
    EXPECT_TRUE(S::Variant(S::Variant::fastV2_1).isCompatible(shifted));
    EXPECT_FALSE(S::Variant(S::Variant::balancedV2).isCompatible(shifted));

    namespace L = ModelNames::LSEEND;
    EXPECT_EQ(L::StepSize::fromRawValue(0), std::nullopt);
    EXPECT_EQ(L::StepSize::fromRawValue(6), std::nullopt);
    EXPECT_EQ(L::StepSize(L::StepSize::step500ms).description(), "500ms");
    EXPECT_EQ(L::Variant(L::Variant::dihard2).fileName(L::StepSize::step300ms), "300ms/ls_eend_dih2_300ms.mlmodelc");
    EXPECT_EQ(L::defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});

    namespace T = ModelNames::Supertonic3;
    EXPECT_EQ(T::vectorEstimatorName("int8", 256), "VectorEstimator_L256_int8");
    EXPECT_EQ(T::vectorEstimatorFile(), "VectorEstimator.mlmodelc");
    EXPECT_EQ(T::vectorEstimatorFile(std::nullopt, 128), "VectorEstimatorVariants/VectorEstimator_L128.mlmodelc");
    EXPECT_TRUE(ModelNames::StyleTTS2::bucketModels(100).empty());
    EXPECT_EQ(ModelNames::PocketTTS::flowlmStepFile(kelvane::PocketTtsPrecision::int8), "flowlm_stepv2.mlmodelc");
    EXPECT_EQ(ModelNames::PocketTTS::requiredModels(kelvane::PocketTtsPrecision::int8, kelvane::PocketTtsModelPlacement::aneState),
              (NameSet{"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}));
    EXPECT_EQ(ModelNames::ParakeetUnified::streamingEncoderFile(kelvane::UnifiedEncoderPrecision::int8, "70_13_13"),
              ModelNames::ParakeetUnified::streamingEncoderInt8File);
}
