/*
 * Maps each model repository, with an optional variant string, to the set of relative file and
 * folder names it needs. A namespace per model family builds its names from constants, and
 * getRequiredModelNames picks the family by repository and returns the set by value. Sets that
 * never change are built once and handed out by const reference, while those that depend on
 * precision, placement or variant are built on each call. The names are joined to cache folders
 * and hub paths by the loading code, so their spelling and subfolders must match the published
 * repository exactly.
 */
#include "speech/Shared/Download/ModelNames.h"

#include "platform/text/AsciiText.h"

#include "speech/Shared/Download/SortformerConfig.h"

#include <cctype>
#include <cstdlib>

namespace kelvane::ModelNames {

namespace {

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

bool endsWith(const std::string& text, std::string_view suffix) {
    // The length test must come first: with a suffix longer than the text the subtraction would
    // wrap around and substr would throw.
    return text.size() >= suffix.size() && std::string_view(text).substr(text.size() - suffix.size()) == suffix;
}

// The first set is taken by value, so passing a shared fixed set copies it and the static original
// stays unchanged.
NameSet united(NameSet a, const NameSet& b) {
    a.insert(b.begin(), b.end());
    return a;
}

} // namespace

// Fixed sets: function-local statics give the thread-safe one-time construction.
#define KELVANE_FIXED_SET(...)                                                                                                        \
    static const NameSet names = __VA_ARGS__;                                                                                         \
    return names

namespace Diarizer {
// The macro is variadic because the preprocessor splits the braced list at its commas; __VA_ARGS__
// puts it back together. It expands to a return statement, so it has to be the whole function
// body.
const NameSet& requiredModels() { KELVANE_FIXED_SET({segmentationFile, embeddingFile}); }
} // namespace Diarizer

namespace OfflineDiarizer {
const NameSet& requiredModels() { KELVANE_FIXED_SET({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters}); }
} // namespace OfflineDiarizer

namespace ASR {
// The repository argument is ignored; the same vocabulary file is returned whichever is passed.
std::string vocabulary(Repo) { return vocabularyFile; }
const NameSet& requiredModels() { KELVANE_FIXED_SET({preprocessorFile, encoderFile, decoderFile, jointFile}); }
// The same set as requiredModels without the separate encoder file.
const NameSet& requiredModelsFused() { KELVANE_FIXED_SET({preprocessorFile, decoderFile, jointFile}); }
// Only the encoder name depends on the precision. The joint model is the V3 file, not the one the
// other two sets use.
NameSet requiredModelsV3(ParakeetEncoderPrecision precision) {
    return {preprocessorFile, precision.encoderFileName(), decoderFile, jointV3File};
}
} // namespace ASR

namespace CTC {
const NameSet& requiredModels() { KELVANE_FIXED_SET({melSpectrogramPath, audioEncoderPath}); }
} // namespace CTC

namespace SenseVoice {
const NameSet& requiredModels() { KELVANE_FIXED_SET({preprocessorFile, encoderFile}); }
NameSet requiredModels(const std::optional<std::string>& precision) {
    // An empty optional compares unequal to any text, so a missing precision and an unknown one
    // both end at the plain encoder.
    if (precision == "int8") return {preprocessorFile, encoderInt8File};
    if (precision == "fp32") return {preprocessorFile, encoderFp32File};
    return {preprocessorFile, encoderFile};
}
} // namespace SenseVoice

namespace CampPlus {
const NameSet& requiredModels() { KELVANE_FIXED_SET({preprocessorFile, modelFile}); }
} // namespace CampPlus

namespace FsmnVad {
const NameSet& requiredModels() { KELVANE_FIXED_SET({preprocessorFile, scorerFile}); }
} // namespace FsmnVad

namespace Canary {
NameSet requiredModels(CanaryPrecision precision) {
    // Both encoder and decoder take the suffix, so they always come in the same precision. For
    // int4 the encoder is encoder + "Int4" + compiledSuffix; fp16 adds nothing.
    const char* suffix = precision == CanaryPrecision::int4 ? "Int4" : precision == CanaryPrecision::int8 ? "Int8" : "";
    return {preprocessorFile, projectionFile, encoder + suffix + compiledSuffix, decoder + suffix + compiledSuffix, vocabularyFile};
}
} // namespace Canary

namespace ParaformerZh {
// Both encoders and both decoders are listed, so one download covers the standard and the int8
// variants.
const NameSet& requiredModels() {
    KELVANE_FIXED_SET({preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile, decoderFile, decoderInt8File});
}
} // namespace ParaformerZh

namespace TDTJa {
const NameSet& requiredModels() { KELVANE_FIXED_SET({preprocessorFile, encoderFile, decoderFile, jointFile}); }
} // namespace TDTJa

namespace VAD {
const NameSet& requiredModels() { KELVANE_FIXED_SET({sileroVadFile}); }
} // namespace VAD

namespace ParakeetEOU {
const NameSet& requiredModels() { KELVANE_FIXED_SET({encoderFile, decoderFile, jointFile, vocab}); }
} // namespace ParakeetEOU

namespace NemotronStreaming {
// Holds the separate decoder and joint files as well as the combined decoderJointFile, so both are
// fetched.
const NameSet& requiredModels() {
    KELVANE_FIXED_SET({preprocessorFile, encoderInt8File, decoderFile, jointFile, decoderJointFile, tokenizer, metadata});
}
} // namespace NemotronStreaming

namespace ParakeetUnified {
// The context suffix goes in before the precision: suffix "x" with int8 gives
// parakeet_unified_encoder_streaming_x_int8.mlmodelc, and without int8 the name ends in
// _x.mlmodelc.
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, const std::string& contextSuffix) {
    return "parakeet_unified_encoder_streaming_" + contextSuffix +
           (precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc");
}
std::string offlineEncoderFile(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File;
}
NameSet requiredModels(const std::optional<std::string>& variant) {
    // These four are needed in either mode. A streaming encoder is not added, since its name needs
    // a context suffix that this function does not receive.
    NameSet names{decoderFile, jointDecisionFile, vocab, metadata};
    if (variant && startsWith(*variant, "offline")) {
        // "offline-fp16" selects the fp16 encoder; plain "offline" or any other ending selects
        // int8.
        names.insert(endsWith(*variant, "fp16") ? offlineEncoderFp16File : offlineEncoderInt8File);
    }
    return names;
}
} // namespace ParakeetUnified

namespace Sortformer {

// Matching is exact and case-sensitive; unknown text gives nullopt instead of a default. The two
// strings must stay the same as those rawValue writes, so that a value survives the round trip.
std::optional<ModelPrecision> ModelPrecision::fromRawValue(const std::string& rawValue) {
    if (rawValue == "fp16") return ModelPrecision(fp16);
    if (rawValue == "palettized") return ModelPrecision(palettized);
    return std::nullopt;
}

std::string ModelPrecision::rawValue() const { return value_ == fp16 ? "fp16" : "palettized"; }

// The raw value doubles as a folder name in the repository, for example "v3/palettized", so
// renaming it changes download paths.
std::string ModelPrecision::subdirectory() const { return "v3/" + rawValue(); }

// requiredModels loops over this list, so a variant left out here would also be left out of the
// default download.
const std::array<Variant, Variant::caseCount>& Variant::allCases() {
    static const std::array<Variant, caseCount> cases{fastV2,        fastV2_1,        balancedV2,   balancedV2_1,
                                                      highContextV2, highContextV2_1, efficientV2_1};
    return cases;
}

// These are published file names, and their pattern differs from the enumerator names. There is no
// default label, which lets the compiler warn about an unhandled new case; the empty return after
// the switch is for values outside the enumeration.
std::string Variant::name() const {
    switch (value_) {
    case fastV2: return "Sortformer_v2";
    case fastV2_1: return "Sortformer_v2.1";
    case balancedV2: return "SortformerNvidiaLow_v2";
    case balancedV2_1: return "SortformerNvidiaLow_v2.1";
    case highContextV2: return "SortformerNvidiaHigh_v2";
    case highContextV2_1: return "SortformerNvidiaHigh_v2.1";
    case efficientV2_1: return "SortformerEfficient_v2.1";
    }
    return {};
}

// fastV2 with fp16 gives "v3/fp16/Sortformer_v2" followed by compiledSuffix.
std::string Variant::fileName(ModelPrecision precision) const { return precision.subdirectory() + "/" + name() + compiledSuffix; }

SortformerConfig Variant::defaultConfiguration() const {
    switch (value_) {
    case fastV2: return SortformerConfig::fastV2();
    case fastV2_1: return SortformerConfig::fastV2_1();
    case balancedV2: return SortformerConfig::balancedV2();
    case balancedV2_1: return SortformerConfig::balancedV2_1();
    case highContextV2: return SortformerConfig::highContextV2();
    case highContextV2_1: return SortformerConfig::highContextV2_1();
    case efficientV2_1: return SortformerConfig::efficientV2_1();
    }
    return SortformerConfig::fastV2_1();
}

// The variant's own default configuration is the reference; the rule for what may differ is in
// SortformerConfig.
bool Variant::isCompatible(const SortformerConfig& config) const { return defaultConfiguration().isCompatible(config); }

std::string bundle(Variant variant, ModelPrecision precision) { return variant.fileName(precision); }

// A configuration without a model variant has no bundle, so callers must be ready for nullopt.
// Otherwise the precision comes from the configuration too.
std::optional<std::string> bundle(const SortformerConfig& config) {
    if (!config.modelVariant) return std::nullopt;
    return config.modelVariant->fileName(config.precision);
}

std::string offlineBundle(ModelPrecision precision) { return precision.subdirectory() + "/" + offlineModelName + compiledSuffix; }

// Just the fp16 files of the seven variants. Palettized files and the offline bundle are not in
// this set and have to be requested by name.
const NameSet& requiredModels() {
    static const NameSet names = [] {
        NameSet all;
        for (Variant variant : Variant::allCases()) all.insert(variant.fileName(ModelPrecision::fp16));
        return all;
    }();
    return names;
}

} // namespace Sortformer

namespace LSEEND {

std::optional<StepSize> StepSize::fromRawValue(int rawValue) {
    // The range check must come before the cast, because the five cases stand for raw values 1 to
    // 5 and the cast itself accepts any number.
    if (rawValue < 1 || rawValue > 5) return std::nullopt;
    return StepSize(static_cast<Case>(rawValue));
}

const std::array<StepSize, 5>& StepSize::allCases() {
    static const std::array<StepSize, 5> cases{step100ms, step200ms, step300ms, step400ms, step500ms};
    return cases;
}

// The raw value counts hundreds of milliseconds, so 3 becomes "300ms". The text is used for both
// the folder and the file name.
std::string StepSize::description() const { return std::to_string(rawValue()) + "00ms"; }

const std::array<Variant, Variant::caseCount>& Variant::allCases() {
    static const std::array<Variant, caseCount> cases{ami, callhome, dihard2, dihard3};
    return cases;
}

// Short codes as they appear in file names; callhome and the dihard cases are abbreviated, so the
// enumerator name cannot be used instead.
std::string Variant::code() const {
    switch (value_) {
    case ami: return "ami";
    case callhome: return "ch";
    case dihard2: return "dih2";
    case dihard3: return "dih3";
    }
    return {};
}

std::string Variant::description() const { return "ls_eend_" + code(); }

std::string Variant::name() const { return description(); }

// Each variant has its own repository, whereas the steps of a variant are separate files inside
// it.
Repo Variant::repo() const {
    switch (value_) {
    case ami: return Repo::lseendAmi;
    case callhome: return Repo::lseendCallHome;
    case dihard2: return Repo::lseendDihard2;
    case dihard3: return Repo::lseendDihard3;
    }
    return Repo::lseendDihard3;
}

// The step appears twice, as folder and in the file name: ami at 300 ms gives
// "300ms/ls_eend_ami_300ms" plus compiledSuffix.
std::string Variant::fileName(StepSize step) const { return step.description() + "/" + name(step) + compiledSuffix; }

std::string Variant::name(StepSize step) const { return "ls_eend_" + code() + "_" + step.description(); }

std::vector<std::string> bundle(Variant variant, StepSize step) { return {variant.fileName(step)}; }

// Built on first use and then shared, so the reference stays valid for the rest of the program.
const std::vector<std::string>& defaultBundle() {
    static const std::vector<std::string> names = bundle(defaultVariant, defaultStep);
    return names;
}

// Every variant at every step: 4 times 5 gives 20 names.
const NameSet& requiredModels() {
    static const NameSet names = [] {
        NameSet all;
        for (Variant variant : Variant::allCases()) {
            for (StepSize step : StepSize::allCases()) all.insert(variant.fileName(step));
        }
        return all;
    }();
    return names;
}

} // namespace LSEEND

namespace PocketTTS {
// Anything other than fp16 gets the V2 step model.
std::string flowlmStepFile(PocketTtsPrecision precision) {
    return (precision == PocketTtsPrecision::fp16 ? flowlmStep : flowlmStepV2) + compiledSuffix;
}
const NameSet& requiredModels() {
    // Calls the two-argument overload below, so the default set is fp16 on the GPU and follows any
    // change made there.
    static const NameSet names = requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
    return names;
}
// Precision has an effect for gpu placement only; the other two placements have fixed file names.
// mimiDecoderFile and constantsBinDir are part of all three sets.
NameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
    switch (placement) {
    case PocketTtsModelPlacement::gpu:
        return {condPrefillFile, flowlmStepFile(precision), flowDecoderFusedFile, mimiDecoderFile, constantsBinDir};
    case PocketTtsModelPlacement::ane:
        return {condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir};
    // The smallest set: pocketStateFile takes the place of the prefill, step and flow decoder
    // files listed for the other placements.
    case PocketTtsModelPlacement::aneState: return {pocketStateFile, mimiDecoderFile, constantsBinDir};
    }
    return {};
}
} // namespace PocketTTS

namespace StyleTTS2 {
const NameSet& requiredModels() {
    KELVANE_FIXED_SET({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile, durationPredictorFile,
                       fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile});
}
// The required set plus the sized versions for 64, 128 and 256, six more files. The union works on
// a copy, so requiredModels itself does not grow.
const NameSet& allModels() {
    KELVANE_FIXED_SET(united(requiredModels(), {bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                                                fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File}));
}
NameSet bucketModels(int t) {
    // Other sizes get an empty set, not an error, so a caller should check for that. 64 gives
    // bert_fp16_t64 and fused_diffusion_sampler_fp16_t64, each with compiledSuffix.
    if (t != 64 && t != 128 && t != 256) return {};
    const std::string size = std::to_string(t);
    return {"bert_fp16_t" + size + compiledSuffix, "fused_diffusion_sampler_fp16_t" + size + compiledSuffix};
}
} // namespace StyleTTS2

namespace Supertonic3 {
const NameSet& requiredModels() { KELVANE_FIXED_SET({textEncoderFile, durationPredictorFile, vectorEstimatorFile(), vocoderFile}); }
const NameSet& requiredFiles() { KELVANE_FIXED_SET(united(requiredModels(), {configFile, unicodeIndexerFile})); }
// The models that stay the same whichever vector estimator is chosen; requiredFiles adds the
// estimator to them.
const NameSet& sharedModelFiles() { KELVANE_FIXED_SET({textEncoderFile, durationPredictorFile, vocoderFile}); }
const NameSet& companionFiles() { KELVANE_FIXED_SET({configFile, unicodeIndexerFile}); }
// The bucket comes before the precision: bucket 128 with suffix "int8" adds "_L128_int8". Absent
// parts leave no stray underscore.
std::string vectorEstimatorName(const std::optional<std::string>& precisionSuffix, std::optional<int> bucket) {
    std::string name = vectorEstimator;
    if (bucket) name += "_L" + std::to_string(*bucket);
    if (precisionSuffix) name += "_" + *precisionSuffix;
    return name;
}
std::string vectorEstimatorFile(const std::optional<std::string>& precisionSuffix, std::optional<int> bucket) {
    const std::string file = vectorEstimatorName(precisionSuffix, bucket) + compiledSuffix;
    // The plain estimator lies at the top of the repository; one with a suffix or a bucket lies in
    // the variants folder.
    if (!precisionSuffix && !bucket) return file;
    return variantsSubdir + "/" + file;
}
NameSet requiredFiles(const std::optional<std::string>& veVariant) {
    NameSet names = united(sharedModelFiles(), companionFiles());
    // substr(4) cuts off the four-character prefix, so "dyn-int8" asks for the single estimator
    // ending in "_int8".
    if (veVariant && startsWith(*veVariant, "dyn-")) {
        names.insert(variantsSubdir + "/" + vectorEstimator + "_" + veVariant->substr(4) + compiledSuffix);
    } else if (veVariant && startsWith(*veVariant, "ane-")) {
        const std::string rest = veVariant->substr(4);
        // An "ane-" variant needs one estimator per bucket, all with the same precision text, so
        // the set grows with aneBuckets.
        for (int bucket : aneBuckets) names.insert(variantsSubdir + "/" + vectorEstimatorName(rest, bucket) + compiledSuffix);
    } else {
        // No variant, or one with an unknown prefix, gives the same names as the fixed
        // requiredFiles set.
        names.insert(vectorEstimatorFile());
    }
    return names;
}
} // namespace Supertonic3

namespace Inflect {
std::string synthesizerFile(int frames) { return "synthesizer_f" + std::to_string(frames) + compiledSuffix; }
const NameSet& requiredModels() {
    static const NameSet names = [] {
        NameSet all{encoderFile};
        // One synthesizer per frame count, eight in all, plus the encoder makes nine names. A
        // length missing from this list would not be downloaded by default.
        for (int frames : {256, 384, 512, 640, 768, 896, 1024, 2048}) all.insert(synthesizerFile(frames));
        return all;
    }();
    return names;
}
} // namespace Inflect

namespace LuxTts {
// The environment is read again on each call, so a change made while the program runs affects
// later calls.
std::optional<std::string> variantOverride() {
    const char* raw = std::getenv("KELVANE_LUXTTS_VARIANT");
    if (!raw) return std::nullopt;
    const std::string value = tolvek::text::lowercased(tolvek::text::trimmed(raw, " \t\r\n\v\f"));
    // Only the two known variants are accepted, after trimming and lower-casing; other text is
    // ignored without a message and the default applies.
    if (value == gpuVariant || value == aneVariant) return value;
    return std::nullopt;
}
std::string defaultVariant() { return variantOverride().value_or(gpuVariant); }
std::string textEncoderFile(const std::string& variant) { return variant + "/TextEncoder.mlmodelc"; }
std::string fmDecoderFile(const std::string& variant) { return variant + "/FmDecoder.mlmodelc"; }
NameSet requiredFiles(const std::optional<std::string>& variant) {
    // An explicit variant wins over the environment variable. It is used unchecked as the folder
    // name for the encoder and decoder; the vocoder, token and configuration files are the same
    // for both variants.
    const std::string v = variant.value_or(defaultVariant());
    return {textEncoderFile(v), fmDecoderFile(v), vocoder282File, vocoder555File, tokensFile, configFile};
}
} // namespace LuxTts

namespace MultilingualG2P {
const NameSet& requiredModels() { KELVANE_FIXED_SET({encoderFile, decoderFile}); }
} // namespace MultilingualG2P

namespace CohereTranscribe {
const NameSet& requiredModels() { KELVANE_FIXED_SET({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab}); }
// Differs from the current set in the decoder file only.
const NameSet& requiredModelsLegacy() { KELVANE_FIXED_SET({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab}); }
} // namespace CohereTranscribe

namespace G2P {
const NameSet& requiredModels() { KELVANE_FIXED_SET({encoderFile, decoderFile, vocabularyFile}); }
} // namespace G2P

namespace KokoroAne {
const NameSet& requiredCoreMLModels() { KELVANE_FIXED_SET({albert, postAlbert, alignment, prosody, noise, vocoder, tail}); }
// The three language sets share the Core ML models and the vocabulary and differ in the default
// voice; the Chinese one also needs g2pwModelZh.
const NameSet& requiredModels() { KELVANE_FIXED_SET(united(requiredCoreMLModels(), {vocab, defaultVoiceFile})); }
const NameSet& requiredModelsZh() { KELVANE_FIXED_SET(united(requiredCoreMLModels(), {vocab, defaultVoiceFileZh, g2pwModelZh})); }
const NameSet& requiredModelsJa() { KELVANE_FIXED_SET(united(requiredCoreMLModels(), {vocab, defaultVoiceFileJa})); }
} // namespace KokoroAne

namespace NeuTts {
const NameSet& requiredModels() { KELVANE_FIXED_SET({prefillFile, decodeFile, codecFile}); }
} // namespace NeuTts

#undef KELVANE_FIXED_SET

// The variant string has no common format: each repository reads it in its own way, and many
// ignore it. Unknown values mostly fall back to a default without an error. The result is a copy,
// so callers may add to it, as the loading code does.
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
    switch (repo.value()) {
    case Repo::vad: return VAD::requiredModels();
    case Repo::parakeetV3:
        // Just "int4" selects the smaller encoder; a missing or different variant means int8.
        return ASR::requiredModelsV3(variant == "int4" ? ParakeetEncoderPrecision::int4 : ParakeetEncoderPrecision::int8);
    case Repo::parakeetV2: return ASR::requiredModels();
    case Repo::parakeetCtc110m:
    case Repo::parakeetCtc06b: return CTC::requiredModels();
    case Repo::senseVoiceSmall: return SenseVoice::requiredModels(variant);
    case Repo::campPlus: return CampPlus::requiredModels();
    case Repo::fsmnVad: return FsmnVad::requiredModels();
    case Repo::paraformerLargeZh: return ParaformerZh::requiredModels();
    case Repo::parakeetJa: return TDTJa::requiredModels();
    case Repo::parakeetEou160:
    case Repo::parakeetEou320:
    case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
    case Repo::nemotronStreaming2240:
    case Repo::nemotronStreaming1120:
    case Repo::nemotronStreaming560: return NemotronStreaming::requiredModels();
    case Repo::parakeetUnified: return ParakeetUnified::requiredModels(variant);
    case Repo::nemotronMultilingual:
        return {"preprocessor.mlmodelc",
                "encoder.mlmodelc",
                "decoder.mlmodelc",
                "joint.mlmodelc",
                "decoder_joint.mlmodelc",
                "decoder_joint_noencproj.mlmodelc",
                "joint_noencproj_batched.mlmodelc"};
    // Only the exact text "offline" switches to the larger offline set.
    case Repo::diarizer: return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
    case Repo::kokoro: return G2P::requiredModels();
    case Repo::kokoroAne: return KokoroAne::requiredModels();
    case Repo::kokoroAneZh: return KokoroAne::requiredModelsZh();
    case Repo::kokoroAneJa: return KokoroAne::requiredModelsJa();
    case Repo::sortformer:
        if (!variant) return Sortformer::requiredModels();
        // The variant is taken as the complete file name, folder and suffix included, as
        // Variant::fileName returns it.
        return {*variant};
    case Repo::lseendAmi:
    case Repo::lseendCallHome:
    case Repo::lseendDihard2:
    case Repo::lseendDihard3:
        if (!variant) return LSEEND::requiredModels();
        // Here the suffix is added, so the variant must come without it: "300ms/ls_eend_ami_300ms"
        // is right, while the result of fileName would end in the suffix twice.
        return {*variant + compiledSuffix};
    // The variant is not consulted; this is the fp16 GPU set even if another placement is in use.
    case Repo::pocketTts: return PocketTTS::requiredModels();
    case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
    case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
    case Repo::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
    case Repo::canary1bV2:
        if (variant == "fp16") return Canary::requiredModels(CanaryPrecision::fp16);
        if (variant == "int8") return Canary::requiredModels(CanaryPrecision::int8);
        // The fallback is int4, so fp16 has to be asked for by name.
        return Canary::requiredModels(CanaryPrecision::int4);
    case Repo::styletts2:
        if (variant == "all") return StyleTTS2::allModels();
        // The sized variants return just their two bucket models, without the base set; "all"
        // returns both together.
        if (variant == "t64") return StyleTTS2::bucketModels(64);
        if (variant == "t128") return StyleTTS2::bucketModels(128);
        if (variant == "t256") return StyleTTS2::bucketModels(256);
        return StyleTTS2::requiredModels();
    case Repo::supertonic3: return Supertonic3::requiredFiles(variant);
    case Repo::neuTts: return NeuTts::requiredModels();
    case Repo::luxtts: return LuxTts::requiredFiles(variant);
    case Repo::inflectMicro:
    // Both sizes use the same file names and differ only in the repository they come from.
    case Repo::inflectNano: return Inflect::requiredModels();
    }
    // Reached only for a value the switch does not list. An empty set means nothing is required,
    // so a new repository needs its own case above.
    return {};
}

} // namespace kelvane::ModelNames
