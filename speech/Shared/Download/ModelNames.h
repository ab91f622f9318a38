#pragma once

#include "speech/Shared/Download/ModelFamilyOptions.h"
#include "speech/Shared/Download/Repo.h"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvane {

struct SortformerConfig;

// The one place where model file names are spelled, per model family, and where the files
// a repository needs are decided. Every name is relative to the repository's local folder
// and may hold "/"; a name ending in ".mlmodelc" is a compiled model (a folder on disk).
//
// Fixed sets are built once on first use and shared read-only; the functions that take a
// variant build a new set on every call.
namespace ModelNames {

using NameSet = std::set<std::string>;

inline const std::string compiledSuffix = ".mlmodelc";

namespace Diarizer {
inline const std::string segmentation = "pyannote_segmentation";
inline const std::string embedding = "wespeaker_v2";
inline const std::string segmentationFile = segmentation + compiledSuffix;
inline const std::string embeddingFile = embedding + compiledSuffix;
const NameSet& requiredModels();
} // namespace Diarizer

namespace OfflineDiarizer {
inline const std::string segmentation = "Segmentation";
inline const std::string fbank = "FBank";
inline const std::string embedding = "Embedding";
inline const std::string pldaRho = "PldaRho";
inline const std::string pldaParameters = "plda-parameters.json";
inline const std::string segmentationFile = segmentation + compiledSuffix;
inline const std::string fbankFile = fbank + compiledSuffix;
inline const std::string embeddingFile = embedding + compiledSuffix;
inline const std::string pldaRhoFile = pldaRho + compiledSuffix;
inline const std::string segmentationPath = segmentationFile;
inline const std::string fbankPath = fbankFile;
inline const std::string embeddingPath = embeddingFile;
inline const std::string pldaRhoPath = pldaRhoFile;
const NameSet& requiredModels();
} // namespace OfflineDiarizer

// Parakeet TDT.
namespace ASR {
inline const std::string preprocessor = "Preprocessor";
inline const std::string encoder = "Encoder";
inline const std::string decoder = "Decoder";
inline const std::string joint = "JointDecision";
inline const std::string ctcHead = "CtcHead";
inline const std::string preprocessorFile = preprocessor + compiledSuffix;
inline const std::string encoderFile = encoder + compiledSuffix;
inline const std::string decoderFile = decoder + compiledSuffix;
inline const std::string jointFile = joint + compiledSuffix;
inline const std::string ctcHeadFile = ctcHead + compiledSuffix;
inline const std::string jointV3File = "JointDecisionv3.mlmodelc";
inline const std::string encoderInt4File = "EncoderInt4.mlmodelc";
inline const std::string vocabularyFile = "parakeet_vocab.json";
// The vocabulary file of a repository (the same for every repository).
std::string vocabulary(Repo repo);
// Version 2.
const NameSet& requiredModels();
// The TDT-CTC 110m repository: the preprocessor also encodes, so no encoder is required.
const NameSet& requiredModelsFused();
NameSet requiredModelsV3(ParakeetEncoderPrecision precision);
} // namespace ASR

namespace CTC {
inline const std::string melSpectrogram = "MelSpectrogram";
inline const std::string audioEncoder = "AudioEncoder";
inline const std::string melSpectrogramPath = melSpectrogram + compiledSuffix;
inline const std::string audioEncoderPath = audioEncoder + compiledSuffix;
inline const std::string vocabularyPath = "vocab.json";
const NameSet& requiredModels();
} // namespace CTC

namespace SenseVoice {
inline const std::string preprocessor = "SenseVoicePreprocessor";
inline const std::string encoder = "SenseVoiceSmall";
inline const std::string encoderInt8 = "SenseVoiceSmall_int8";
inline const std::string encoderFp32 = "SenseVoiceSmall_fp32";
inline const std::string vocabularyFile = "vocab.json";
inline const std::string preprocessorFile = preprocessor + compiledSuffix;
inline const std::string encoderFile = encoder + compiledSuffix;
inline const std::string encoderInt8File = encoderInt8 + compiledSuffix;
inline const std::string encoderFp32File = encoderFp32 + compiledSuffix;
const NameSet& requiredModels();
// "int8" and "fp32" pick those encoders; anything else the plain one.
NameSet requiredModels(const std::optional<std::string>& precision);
} // namespace SenseVoice

namespace CampPlus {
inline const std::string preprocessor = "CamPlusPreprocessor";
inline const std::string model = "CamPlusPlus";
inline const std::string preprocessorFile = preprocessor + compiledSuffix;
inline const std::string modelFile = model + compiledSuffix;
const NameSet& requiredModels();
} // namespace CampPlus

namespace FsmnVad {
inline const std::string preprocessor = "FsmnVadPreprocessor";
inline const std::string scorer = "FsmnVad";
inline const std::string preprocessorFile = preprocessor + compiledSuffix;
inline const std::string scorerFile = scorer + compiledSuffix;
const NameSet& requiredModels();
} // namespace FsmnVad

namespace Canary {
inline const std::string preprocessor = "Preprocessor";
inline const std::string projection = "Projection";
inline const std::string encoder = "Encoder";
inline const std::string encoderInt4 = "EncoderInt4";
inline const std::string encoderInt8 = "EncoderInt8";
inline const std::string decoder = "Decoder";
inline const std::string decoderInt4 = "DecoderInt4";
inline const std::string decoderInt8 = "DecoderInt8";
inline const std::string vocabularyFile = "vocab.json";
inline const std::string preprocessorFile = preprocessor + compiledSuffix;
inline const std::string projectionFile = projection + compiledSuffix;
NameSet requiredModels(CanaryPrecision precision);
} // namespace Canary

namespace ParaformerZh {
inline const std::string preprocessor = "ParaformerPreprocessor";
inline const std::string encoder = "ParaformerEncoder";
inline const std::string encoderInt8 = "ParaformerEncoder_int8";
inline const std::string cifAlphas = "ParaformerCifAlphas";
inline const std::string decoder = "ParaformerDecoder";
inline const std::string decoderInt8 = "ParaformerDecoder_int8";
inline const std::string vocabularyFile = "vocab.json";
inline const std::string preprocessorFile = preprocessor + compiledSuffix;
inline const std::string encoderFile = encoder + compiledSuffix;
inline const std::string encoderInt8File = encoderInt8 + compiledSuffix;
inline const std::string cifAlphasFile = cifAlphas + compiledSuffix;
inline const std::string decoderFile = decoder + compiledSuffix;
inline const std::string decoderInt8File = decoderInt8 + compiledSuffix;
// Both precisions, so either can be chosen without another download.
const NameSet& requiredModels();
} // namespace ParaformerZh

namespace TDTJa {
inline const std::string preprocessor = "Preprocessor";
inline const std::string encoder = "Encoder";
inline const std::string decoder = "Decoderv2";
inline const std::string joint = "Jointerv2";
inline const std::string vocabularyFile = "vocab.json";
inline const std::string preprocessorFile = preprocessor + compiledSuffix;
inline const std::string encoderFile = encoder + compiledSuffix;
inline const std::string decoderFile = decoder + compiledSuffix;
inline const std::string jointFile = joint + compiledSuffix;
const NameSet& requiredModels();
} // namespace TDTJa

namespace VAD {
inline const std::string sileroVad = "silero-vad-unified-256ms-v6.2.1";
inline const std::string sileroVadFile = sileroVad + compiledSuffix;
const NameSet& requiredModels();
} // namespace VAD

namespace ParakeetEOU {
inline const std::string encoder = "streaming_encoder";
inline const std::string decoder = "decoder";
inline const std::string joint = "joint_decision";
inline const std::string vocab = "vocab.json";
inline const std::string encoderFile = encoder + compiledSuffix;
inline const std::string decoderFile = decoder + compiledSuffix;
inline const std::string jointFile = joint + compiledSuffix;
const NameSet& requiredModels();
} // namespace ParakeetEOU

namespace NemotronStreaming {
inline const std::string preprocessor = "preprocessor";
inline const std::string encoder = "encoder";
inline const std::string decoder = "decoder";
inline const std::string joint = "joint";
inline const std::string tokenizer = "tokenizer.json";
inline const std::string metadata = "metadata.json";
inline const std::string preprocessorFile = preprocessor + compiledSuffix;
inline const std::string encoderFile = encoder + compiledSuffix;
inline const std::string decoderFile = decoder + compiledSuffix;
inline const std::string jointFile = joint + compiledSuffix;
inline const std::string decoderJointFile = "decoder_joint.mlmodelc";
inline const std::string encoderInt8File = "encoder/encoder_int8.mlmodelc";
// The int8 encoder in its sub-folder, not "encoder.mlmodelc".
const NameSet& requiredModels();
} // namespace NemotronStreaming

namespace ParakeetUnified {
inline const std::string streamingEncoderInt8File = "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
inline const std::string streamingEncoderFp16File = "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
inline const std::string offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
inline const std::string offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
inline const std::string decoderFile = "parakeet_unified_decoder.mlmodelc";
inline const std::string jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
inline const std::string vocab = "vocab.json";
inline const std::string metadata = "metadata.json";
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, const std::string& contextSuffix);
std::string offlineEncoderFile(UnifiedEncoderPrecision precision);
// An encoder is required only for variants beginning with "offline" ("...fp16": the fp16
// encoder, else int8); no streaming encoder is ever required.
NameSet requiredModels(const std::optional<std::string>& variant);
} // namespace ParakeetUnified

namespace NemotronMultilingualStreaming {
// The same stems and files as the English streaming model.
using NemotronStreaming::decoder;
using NemotronStreaming::decoderFile;
using NemotronStreaming::encoder;
using NemotronStreaming::encoderFile;
using NemotronStreaming::joint;
using NemotronStreaming::jointFile;
using NemotronStreaming::metadata;
using NemotronStreaming::preprocessor;
using NemotronStreaming::preprocessorFile;
using NemotronStreaming::tokenizer;
inline const std::string preprocessorPackage = "preprocessor.mlpackage";
inline const std::string encoderPackage = "encoder.mlpackage";
inline const std::string decoderPackage = "decoder.mlpackage";
inline const std::string jointPackage = "joint.mlpackage";
} // namespace NemotronMultilingualStreaming

namespace Sortformer {

class ModelPrecision {
public:
    enum Case : int { fp16, palettized };
    constexpr ModelPrecision(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }
    static std::optional<ModelPrecision> fromRawValue(const std::string& rawValue);
    std::string rawValue() const;
    // "v3/fp16" or "v3/palettized".
    std::string subdirectory() const;

private:
    Case value_;
};

class Variant {
public:
    enum Case : int { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1 };
    static constexpr std::size_t caseCount = 7;
    constexpr Variant(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }
    static const std::array<Variant, caseCount>& allCases();

    std::string name() const;
    // "<precision subdirectory>/<name>.mlmodelc".
    std::string fileName(ModelPrecision precision = ModelPrecision::fp16) const;
    // The configuration preset of the same name.
    SortformerConfig defaultConfiguration() const;
    // Same frames per step ((chunkLen + left + right context) x subsampling), FIFO length
    // and speaker-cache length as this variant's preset; other fields do not matter.
    bool isCompatible(const SortformerConfig& config) const;

private:
    Case value_;
};

inline const std::string modelsSubdirectory = "v3/fp16";
inline const Variant defaultVariant = Variant::fastV2_1;
inline const std::string defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
inline const std::string offlineModelName = "SortformerOffline_v2.1";

std::string bundle(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
// Nothing when the configuration names no variant.
std::optional<std::string> bundle(const SortformerConfig& config);
std::string offlineBundle(ModelPrecision precision);
// The seven variants' fp16 bundles.
const NameSet& requiredModels();

} // namespace Sortformer

namespace LSEEND {

class StepSize {
public:
    enum Case : int { step100ms = 1, step200ms, step300ms, step400ms, step500ms };
    constexpr StepSize(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }
    // 1...5 only.
    static std::optional<StepSize> fromRawValue(int rawValue);
    static const std::array<StepSize, 5>& allCases();
    int rawValue() const { return static_cast<int>(value_); }
    // "100ms" ... "500ms".
    std::string description() const;

private:
    Case value_;
};

class Variant {
public:
    enum Case : int { ami, callhome, dihard2, dihard3 };
    static constexpr std::size_t caseCount = 4;
    constexpr Variant(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }
    static const std::array<Variant, caseCount>& allCases();

    // "ami", "ch", "dih2", "dih3".
    std::string code() const;
    // "ls_eend_" + code.
    std::string description() const;
    std::string name() const;
    Repo repo() const;
    // "<step>/ls_eend_<code>_<step>.mlmodelc".
    std::string fileName(StepSize step) const;
    // "ls_eend_<code>_<step>".
    std::string name(StepSize step) const;

private:
    Case value_;
};

std::vector<std::string> bundle(Variant variant, StepSize step);
inline const Variant defaultVariant = Variant::dihard3;
inline const StepSize defaultStep = StepSize::step100ms;
const std::vector<std::string>& defaultBundle();
// Every variant at every step (20 bundles).
const NameSet& requiredModels();

} // namespace LSEEND

namespace PocketTTS {
inline const std::string condStep = "cond_step";
inline const std::string condPrefill = "cond_prefill";
inline const std::string flowlmStep = "flowlm_step";
inline const std::string flowlmStepV2 = "flowlm_stepv2";
inline const std::string flowDecoder = "flow_decoder";
inline const std::string flowDecoderFused = "flow_decoder_fused";
inline const std::string flowlmStepAne = "flowlm_step_ane";
inline const std::string condPrefillAne = "cond_prefill_ane";
inline const std::string pocketState = "pocket_state";
inline const std::string mimiDecoder = "mimi_decoder";
inline const std::string mimiEncoder = "mimi_encoderv2";
inline const std::string condStepFile = condStep + compiledSuffix;
inline const std::string condPrefillFile = condPrefill + compiledSuffix;
inline const std::string flowlmStepV2File = flowlmStepV2 + compiledSuffix;
inline const std::string flowDecoderFile = flowDecoder + compiledSuffix;
inline const std::string flowDecoderFusedFile = flowDecoderFused + compiledSuffix;
inline const std::string flowlmStepAneFile = flowlmStepAne + compiledSuffix;
inline const std::string condPrefillAneFile = condPrefillAne + compiledSuffix;
inline const std::string pocketStateFile = pocketState + compiledSuffix;
inline const std::string mimiDecoderFile = mimiDecoder + compiledSuffix;
inline const std::string mimiEncoderFile = mimiEncoder + compiledSuffix;
inline const std::string constantsBinDir = "constants_bin";
inline const std::string speakerProjWeightFile = "speaker_proj_weight.bin";
inline const std::string encoderRecoverPinvFile = "encoder_recover_pinv.bin";

// Function names inside the stateful model.
namespace StateFunction {
inline const std::string writeState = "write_state";
inline const std::string prefill = "prefill";
inline const std::string generate = "generate";
} // namespace StateFunction

// "flowlm_step.mlmodelc" for fp16 (the plain flow-step file), "flowlm_stepv2.mlmodelc"
// for int8.
std::string flowlmStepFile(PocketTtsPrecision precision = PocketTtsPrecision::fp16);
// The gpu set at fp16.
const NameSet& requiredModels();
NameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement);
} // namespace PocketTTS

namespace StyleTTS2 {
inline const std::string textEncoder = "text_encoder_fp16";
inline const std::string bert = "bert_fp16";
inline const std::string refEncoder = "ref_encoder_fp16";
inline const std::string fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline const std::string durationPredictor = "duration_predictor_fp16";
inline const std::string fusedF0nHarSource = "fused_f0n_har_source";
inline const std::string decoderPre = "decoder_pre_fp16";
inline const std::string decoderUpsample = "decoder_upsample_fp16";
inline const std::string textEncoderFile = textEncoder + compiledSuffix;
inline const std::string bertFile = bert + compiledSuffix;
inline const std::string refEncoderFile = refEncoder + compiledSuffix;
inline const std::string fusedDiffusionSamplerFile = fusedDiffusionSampler + compiledSuffix;
inline const std::string durationPredictorFile = durationPredictor + compiledSuffix;
inline const std::string fusedF0nHarSourceFile = fusedF0nHarSource + compiledSuffix;
inline const std::string decoderPreFile = decoderPre + compiledSuffix;
inline const std::string decoderUpsampleFile = decoderUpsample + compiledSuffix;
inline const std::string bertT64File = "bert_fp16_t64.mlmodelc";
inline const std::string bertT128File = "bert_fp16_t128.mlmodelc";
inline const std::string bertT256File = "bert_fp16_t256.mlmodelc";
inline const std::string fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline const std::string fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline const std::string fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
// The eight base models.
const NameSet& requiredModels();
// The base models and the six bucket models.
const NameSet& allModels();
// 64, 128 or 256: that bucket's two models; any other value: none.
NameSet bucketModels(int t);
} // namespace StyleTTS2

namespace Supertonic3 {
inline const std::string textEncoder = "TextEncoder";
inline const std::string durationPredictor = "DurationPredictor";
inline const std::string vectorEstimator = "VectorEstimator";
inline const std::string vocoder = "Vocoder";
inline const std::string textEncoderFile = textEncoder + compiledSuffix;
inline const std::string durationPredictorFile = durationPredictor + compiledSuffix;
inline const std::string vocoderFile = vocoder + compiledSuffix;
inline const std::string configFile = "tts.json";
inline const std::string unicodeIndexerFile = "unicode_indexer.json";
inline const std::string variantsSubdir = "VectorEstimatorVariants";
inline const std::array<int, 3> aneBuckets = {128, 256, 512};
// The four model files.
const NameSet& requiredModels();
// The models plus "tts.json" and "unicode_indexer.json".
const NameSet& requiredFiles();
const NameSet& sharedModelFiles();
const NameSet& companionFiles();
// "VectorEstimator", then "_L<bucket>", then "_<suffix>" ("VectorEstimator_L256_int8").
std::string vectorEstimatorName(const std::optional<std::string>& precisionSuffix = std::nullopt,
                                std::optional<int> bucket = std::nullopt);
// That name + ".mlmodelc" inside "VectorEstimatorVariants/", except with neither argument:
// the plain "VectorEstimator.mlmodelc".
std::string vectorEstimatorFile(const std::optional<std::string>& precisionSuffix = std::nullopt,
                                std::optional<int> bucket = std::nullopt);
// Shared and companion files plus the vector estimator(s) of a variant: "dyn-<p>" one
// dynamic estimator, "ane-<p>" one per ANE bucket, anything else the plain one.
NameSet requiredFiles(const std::optional<std::string>& veVariant);
} // namespace Supertonic3

namespace Inflect {
inline const std::string encoderFile = "encoder.mlmodelc";
std::string synthesizerFile(int frames);
// Synthesizers for 256, 384, 512, 640, 768, 896, 1024 and 2048 frames plus the encoder.
const NameSet& requiredModels();
} // namespace Inflect

namespace LuxTts {
inline const std::string gpuVariant = "gpu";
inline const std::string aneVariant = "ane";
inline const std::string tokensFile = "tokens.txt";
inline const std::string configFile = "config.json";
inline const std::string vocoder282File = "vocoder/Vocoder282.mlmodelc";
inline const std::string vocoder555File = "vocoder/Vocoder555.mlmodelc";
// "gpu" or "ane" from KELVANE_LUXTTS_VARIANT (trimmed, any case), read at every call.
std::optional<std::string> variantOverride();
// The override, else "gpu".
std::string defaultVariant();
std::string textEncoderFile(const std::string& variant);
std::string fmDecoderFile(const std::string& variant);
// A given variant is used as it is; none means defaultVariant().
NameSet requiredFiles(const std::optional<std::string>& variant);
} // namespace LuxTts

namespace MultilingualG2P {
inline const std::string encoder = "MultilingualG2PEncoder";
inline const std::string decoder = "MultilingualG2PDecoder";
inline const std::string encoderFile = encoder + compiledSuffix;
inline const std::string decoderFile = decoder + compiledSuffix;
const NameSet& requiredModels();
} // namespace MultilingualG2P

namespace CohereTranscribe {
inline const std::string encoder = "cohere_encoder";
inline const std::string decoderCacheExternal = "cohere_decoder_cache_external";
inline const std::string decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline const std::string vocab = "vocab.json";
inline const std::string encoderCompiledFile = encoder + compiledSuffix;
inline const std::string decoderCacheExternalCompiledFile = decoderCacheExternal + compiledSuffix;
inline const std::string decoderCacheExternalV2CompiledFile = decoderCacheExternalV2 + compiledSuffix;
const NameSet& requiredModels();
const NameSet& requiredModelsLegacy();
} // namespace CohereTranscribe

namespace G2P {
inline const std::string encoder = "G2PEncoder";
inline const std::string decoder = "G2PDecoder";
inline const std::string vocabulary = "g2p_vocab";
inline const std::string encoderFile = encoder + compiledSuffix;
inline const std::string decoderFile = decoder + compiledSuffix;
inline const std::string vocabularyFile = "g2p_vocab.json";
const NameSet& requiredModels();
} // namespace G2P

namespace KokoroAne {
inline const std::string albert = "KokoroAlbert.mlmodelc";
inline const std::string postAlbert = "KokoroPostAlbert.mlmodelc";
inline const std::string alignment = "KokoroAlignment.mlmodelc";
inline const std::string prosody = "KokoroProsody.mlmodelc";
inline const std::string noise = "KokoroNoise_v2.mlmodelc";
inline const std::string vocoder = "KokoroVocoder.mlmodelc";
inline const std::string tail = "KokoroTail.mlmodelc";
inline const std::string vocab = "vocab.json";
inline const std::string defaultVoiceFile = "af_heart.bin";
inline const std::string defaultVoiceFileZh = "voices/zf_001.bin";
inline const std::string defaultVoiceFileJa = "voices/jf_alpha.bin";
inline const std::string g2pwModelZh = "g2pw/g2pw.mlmodelc";
// The seven stage models.
const NameSet& requiredCoreMLModels();
const NameSet& requiredModels();
const NameSet& requiredModelsZh();
const NameSet& requiredModelsJa();
} // namespace KokoroAne

namespace NeuTts {
inline const std::string prefillFile = "LM-Prefill-T768-M2048-fp16.mlmodelc";
inline const std::string decodeFile = "LM-Decode-M2048-fp16-stateful.mlmodelc";
inline const std::string codecFile = "NeuCodec-Decoder-fp16.mlmodelc";
inline const std::string tokenizerFile = "tokenizer.json";
// The three models (the tokenizer is not required).
const NameSet& requiredModels();
} // namespace NeuTts

// The files that must exist in a repository's local folder, for an optional variant
// text (compared exactly; an unknown variant falls back to the repository's default set).
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

} // namespace ModelNames
} // namespace kelvane
