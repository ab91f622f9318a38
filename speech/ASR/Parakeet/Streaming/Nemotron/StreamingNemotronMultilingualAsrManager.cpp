/*
 * Loads the models of a multilingual streaming speech recognizer, installs them as one set, and
 * keeps the per-stream state, settings and results that decoding works on. A set arrives by
 * loading a folder or by adopting one preloaded for several managers; both routes build a ModelSet
 * on the side and hand it to installLocked(), which makes what can fail before it replaces what is
 * held. Methods ending in "Locked" rely on the caller holding operationMutex_, which the public
 * methods take first. The encoder caches, the decoder states and the last token describe one point
 * in the stream, so a load or a reset renews them together. Forced-prefix seeding comes after such
 * a renewal, because it advances the decoder states it finds.
 */
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/EncoderCacheManager.h"
#include "speech/ASR/Parakeet/Streaming/StreamingArrays.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "platform/text/AsciiText.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;
using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLModelConfiguration;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;
using tolvek::ml::MLPredictionOptions;

// Everything one load installs, built whole before anything held is replaced.
struct StreamingNemotronMultilingualAsrManager::ModelSet {
    // Both load routes fill this from the folder's metadata. The cache shapes, mel sizes and blank
    // index used by installLocked() are read from here, so it has to describe the same models as
    // the set below.
    NemotronMultilingualStreamingConfig config;
    MLModelConfiguration mlConfiguration;
    SharedNemotronMultilingualModels models;
    // Stays null for an encoder that declares no state. It belongs to one manager, while the
    // models beside it may be shared.
    std::shared_ptr<tolvek::ml::MLState> encoderState;
    // The batch width used when batchWidthOf() finds no fixed one in the batched joint, and also
    // when there is no batched joint.
    std::int64_t batchedK = 8;
};

namespace {

// Saturates instead of wrapping, for values that go into int32 model inputs: 3000000000 becomes
// 2147483647, where a plain cast would give a negative number.
std::int32_t narrow32(std::int64_t value) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Takes the error_code overload, so a path that cannot be examined counts as absent instead of
// throwing a filesystem error in the middle of a load.
bool pathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// Fresh encoder caches (the length at 1) and zero decoder states of a configuration.
struct FreshState {
    MLMultiArray cacheChannel, cacheTime, cacheLen, hState, cState;
};
// Touches no member, so installLocked() and resetStatesLocked() can call it before they change
// anything. If an allocation throws here, the recognizer keeps the state it had.
FreshState freshState(const NemotronMultilingualStreamingConfig& config) {
    const auto caches = EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    // The write goes straight through the data pointer, which relies on the length array holding
    // int32 elements.
    static_cast<std::int32_t*>(caches.len.dataPointer())[0] = 1;
    // The middle axis is the batch of one stream. With 2 layers and a hidden size of 640 both
    // states come out as [2, 1, 640].
    const std::vector<std::int64_t> decoderShape{config.decoderLayers, 1, config.decoderHidden};
    return {caches.channel, caches.time, caches.len, EncoderCacheManager::createZeroArray(decoderShape, MLMultiArrayDataType::float32),
            EncoderCacheManager::createZeroArray(decoderShape, MLMultiArrayDataType::float32)};
}

// K from the batched joint's "encoder_proj" input [1, K, 640]; nothing for a flexible or
// too short shape.
std::optional<std::int64_t> batchWidthOf(const MLModel& batched) {
    // The width is read from the model's description, so no prediction is needed. A shape of [1,
    // 4, 640] gives 4; [1, 0, 640] gives nothing, and the caller then keeps the default in
    // ModelSet.
    const auto& inputs = batched.modelDescription().inputDescriptionsByName;
    const auto input = inputs.find("encoder_proj");
    if (input == inputs.end() || !input->second.multiArrayConstraint) return std::nullopt;
    const auto& constraint = *input->second.multiArrayConstraint;
    // An open window axis reads 0: a flexible window keeps the default.
    if (constraint.shape.size() < 2 || constraint.shape[1] < 1) return std::nullopt;
    return constraint.shape[1];
}

// An unset variable does not count as disabled. Just three words do, in any letter case: "FALSE"
// and "No" match, while "off" does not.
bool smartSpeculativeDisabled(const char* value) {
    if (!value) return false;
    const std::string lowered = tolvek::text::lowercased(value);
    return lowered == "0" || lowered == "false" || lowered == "no";
}

} // namespace

// Loads no model. The initializers of lastToken_ and currentPromptId_ read config_, and members
// are initialized in declaration order, so config_ must stay declared ahead of both.
StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(std::optional<MLModelConfiguration> configuration)
    : audioConverter_(),
      mlConfiguration_(configuration ? std::move(*configuration)
                                     : MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine)),
      lastToken_(narrow32(config_.blankIdx)), currentPromptId_(narrow32(config_.defaultPromptId)) {}

StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

// --- Compute units, output backings, bundles ---

MLModelConfiguration StreamingNemotronMultilingualAsrManager::computeUnitOverride(const std::string& name,
                                                                                  const MLModelConfiguration& base,
                                                                                  const AppLogger& logger) {
    // An unset variable returns the base configuration unchanged. The value is matched in any
    // letter case, so "cpu_only" finds CPU_ONLY. An unknown word costs a warning and also falls
    // back to the base, so a mistyped setting cannot stop a load.
    const char* raw = std::getenv(name.c_str());
    if (!raw) return base;
    const std::string value = tolvek::text::uppercased(raw);
    static const std::map<std::string, MLComputeUnits> table{{"CPU", MLComputeUnits::cpuOnly},
                                                             {"CPU_ONLY", MLComputeUnits::cpuOnly},
                                                             {"CPU_AND_NE", MLComputeUnits::cpuAndNeuralEngine},
                                                             {"CPU_AND_GPU", MLComputeUnits::cpuAndGPU},
                                                             {"ALL", MLComputeUnits::all}};
    const auto match = table.find(value);
    if (match == table.end()) {
        logger.warning("Unknown value for " + name + ": " + value + "; ignoring");
        return base;
    }
    // Starts from a default configuration, not a copy of the base: once an override applies, the
    // compute units come from the table and other settings of the base do not carry over.
    MLModelConfiguration configuration;
    configuration.computeUnits = match->second;
    logger.info(name + "=" + value + " \u2192 MLComputeUnits." + std::to_string(static_cast<int>(match->second)));
    return configuration;
}

// These are the outputs that hold stream state: decoder states, encoder caches and the mel cache.
// makePredictionOptions() leaves them without a backing, so a new output of this kind has to be
// added here.
const std::set<std::string>& StreamingNemotronMultilingualAsrManager::loopbackOutputNames() {
    static const std::set<std::string> names{"h_out",          "c_out",         "cache_channel_out",
                                             "cache_time_out", "cache_len_out", "mel_cache_out"};
    return names;
}

// Allocates one reusable array per fixed-shape output, so repeated predictions need not allocate
// it again. The price is that a backed output is overwritten by the next prediction with the same
// options, so its values must be used or copied before that. Nothing is returned for a null model,
// which lets installLocked() call this for each slot without testing it.
std::optional<MLPredictionOptions> StreamingNemotronMultilingualAsrManager::makePredictionOptions(const MLModel* model) {
    if (!model) return std::nullopt;
    MLPredictionOptions options;
    for (const auto& [name, description] : model->modelDescription().outputDescriptionsByName) {
        // A loop-back output becomes the next call's input: backing it would overwrite the
        // state a failed chunk must be able to go back to.
        if (loopbackOutputNames().contains(name) || !description.multiArrayConstraint) continue;
        const auto& shape = description.multiArrayConstraint->shape;
        // An array can be made in advance only when each dimension is known. A shape such as [1,
        // 0, 640] has an open axis and is passed over.
        if (shape.empty() || std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d <= 0; })) continue;
        try {
            // A backing only saves allocations, so one that cannot be made is left out and the
            // load goes on.
            options.outputBackings.emplace(name, MLMultiArray(shape, description.multiArrayConstraint->dataType));
        } catch (const std::exception&) {
        }
    }
    if (options.outputBackings.empty()) return std::nullopt;
    return options;
}

fs::path StreamingNemotronMultilingualAsrManager::locateModelBundle(const fs::path& directory, const std::string& compiled,
                                                                    const std::string& uncompiled) const {
    // A compiled bundle wins over a package, so a package replaced beside an existing bundle has
    // no effect until that bundle is removed.
    if (pathExists(directory / compiled)) return directory / compiled;
    if (!pathExists(directory / uncompiled))
        throw ASRError::processingFailed("Could not find " + compiled + " or " + uncompiled + " in " + directory.string());
    const fs::path destination = directory / fs::path(compiled).replace_extension(".mlmodelc");
    if (pathExists(destination)) return destination;
    logger_.info("Compiling " + uncompiled + " to .mlmodelc (first run only)...");
    std::string cacheRefusal;
    // A failure to compile is thrown to the caller. A non-empty cacheRefusal is a different case:
    // it comes with a path that can still be loaded.
    const fs::path temporary = MLModel::compileModel(directory / uncompiled, cacheRefusal);
    if (!cacheRefusal.empty()) {
        // No compiled bundle to move: the model is loaded from the package itself.
        logger_.warning(MLModel::cacheRefusalWarning(directory / uncompiled, cacheRefusal));
        return temporary;
    }
    try {
        // The compiler keeps its bundle in its own cache: copy it beside the package, then
        // rename into place so a half-written bundle is never found under the final name.
        const fs::path staging = directory / (destination.filename().string() + ".partial");
        // A staging folder left by an interrupted run has to go first, since a recursive copy
        // without an overwrite option fails on files that are already there.
        fs::remove_all(staging);
        fs::copy(temporary, staging, fs::copy_options::recursive);
        fs::remove_all(destination);
        fs::rename(staging, destination);
        return destination;
    } catch (const fs::filesystem_error& error) {
        // A folder that cannot be written, for example, ends up here. The model still loads from
        // the compiler's own path, and the copy is tried again at the next load because nothing
        // stands under the final name.
        logger_.warning(std::string("Could not cache compiled model next to .mlpackage (") + error.code().message() +
                        "); using temp path.");
        return temporary;
    }
}

// --- Loading ---

void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& folder) {
    // The lock is held for the whole load, warm-up included. The parts are collected in a local
    // set, so an exception from any step before installLocked() leaves the models and stream in
    // use as they were.
    std::lock_guard lock(operationMutex_);
    logger_.info("Loading Nemotron multilingual CoreML models from " + folder.string() + "...");
    const fs::path metadata = folder / "metadata.json";
    if (!pathExists(metadata))
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.");
    ModelSet set;
    set.config = NemotronMultilingualStreamingConfig(metadata);
    // Done before any model is loaded, so unusable metadata fails quickly instead of after the
    // costly encoder load.
    set.config.validate();
    set.mlConfiguration = mlConfiguration_;
    const auto& c = set.config;
    logger_.info("Loaded multilingual config: " + std::to_string(c.chunkMs) + "ms chunks, vocab=" + std::to_string(c.vocabSize) +
                 ", " + std::to_string(c.numPrompts) + " prompts, default=" + std::to_string(c.defaultPromptId));

    auto& m = set.models;
    m.encoder = MLModel::load(locateModelBundle(folder, "encoder.mlmodelc", "encoder.mlpackage"),
                              computeUnitOverride("KELVANE_ENCODER_CU", mlConfiguration_, logger_));
    // The encoder's own description decides: declared states mean that its caches live in an
    // MLState object, which has to be made from this very model.
    if (!m.encoder->modelDescription().stateDescriptionsByName.empty()) {
        m.encoderIsStateful = true;
        set.encoderState = m.encoder->makeState();
        logger_.info("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path");
    }
    // Gives null when neither form of the model is in the folder. A model that is there but cannot
    // be compiled or loaded still throws, so a damaged file is not mistaken for an absent one.
    const auto optional = [&](const std::string& name, const char* variable) -> std::shared_ptr<const MLModel> {
        if (!pathExists(folder / (name + ".mlmodelc")) && !pathExists(folder / (name + ".mlpackage"))) return nullptr;
        const fs::path bundle = locateModelBundle(folder, name + ".mlmodelc", name + ".mlpackage");
        return MLModel::load(bundle, variable ? computeUnitOverride(variable, mlConfiguration_, logger_) : mlConfiguration_);
    };
    m.decoder = optional("decoder", "KELVANE_DECODER_CU");
    m.joint = optional("joint", "KELVANE_JOINT_CU");
    // The assignments inside these conditions form an order of preference: decoder_joint_argmax,
    // then decoder_joint_noencproj, then decoder_joint. Once one is found the later ones are not
    // loaded, so a folder holding all three ends up with the first alone.
    if ((m.decoderJointArgmax = optional("decoder_joint_argmax", "KELVANE_DECODERJOINT_CU")))
        logger_.info("Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path");
    if (!m.decoderJointArgmax && (m.decoderJointNoEncProj = optional("decoder_joint_noencproj", nullptr)))
        logger_.info("Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path");
    if (!m.decoderJointArgmax && !m.decoderJointNoEncProj && (m.decoderJoint = optional("decoder_joint", nullptr)))
        logger_.info("Loaded decoder_joint \u2014 using merged inner-loop path");
    // Independent of the choice above: the batched joint is loaded beside whichever fused model
    // was found, or beside none.
    if ((m.jointNoEncProjBatched = optional("joint_noencproj_batched", "KELVANE_JOINT_BATCHED_CU")))
        logger_.info("Loaded joint_noencproj_batched \u2014 smart speculative-blank path available");
    if (m.jointNoEncProjBatched) {
        if (const auto k = batchWidthOf(*m.jointNoEncProjBatched)) {
            set.batchedK = *k;
            logger_.info("Smart-spec K = " + std::to_string(*k) + " (from joint_noencproj_batched encoder_proj input shape)");
        }
    }
    const char* speculative = std::getenv("KELVANE_ENABLE_SMART_SPECULATIVE");
    if (smartSpeculativeDisabled(speculative)) {
        logger_.info(std::string("Smart-spec: explicitly disabled via KELVANE_ENABLE_SMART_SPECULATIVE=") + speculative);
    } else if (!m.jointNoEncProjBatched) {
        // The line is a warning when the variable is set, because someone then asked about this
        // path explicitly. Without the variable it is plain information.
        const std::string line = "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
        if (speculative) logger_.warning(line);
        else logger_.info(line);
    } else {
        logger_.info("Smart-spec: enabled (default-on; assets present; K=" + std::to_string(set.batchedK) + ")");
    }
    m.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json", c.langTagTokenIds);
    // The set is moved from here, so the configuration reference taken above must not be used
    // afterwards. Warm-up has to follow, as it runs the installed members.
    installLocked(std::move(set));
    warmupModels();
    logger_.info("Nemotron multilingual models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

// Uses no manager's members and takes no operation lock. The result can be passed to
// loadFromShared() of several managers, which then hold the same models instead of loading their
// own.
SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& folder, std::optional<MLModelConfiguration> configuration) {
    const AppLogger logger("NemotronMultilingualStreaming");
    SharedNemotronMultilingualModels shared;
    shared.mlConfiguration = configuration ? std::move(*configuration)
                                           : MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
    logger.info("Preloading shared Nemotron multilingual models from " + folder.string() + "...");
    const fs::path metadata = folder / "metadata.json";
    if (!pathExists(metadata)) throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
    shared.config = NemotronMultilingualStreamingConfig(metadata);
    shared.config.validate();
    logger.info("Loaded multilingual config: " + std::to_string(shared.config.chunkMs) + "ms chunks, vocab=" +
                std::to_string(shared.config.vocabSize) + ", " + std::to_string(shared.config.numPrompts) + " prompts");

    // Prefers the compiled bundle, like locateModelBundle(), but gives a package to
    // MLModel::loadPackage() and does not place a compiled copy in the folder itself. An absent
    // model gives null, and the callers decide whether that is an error.
    const auto loadShared = [&](const std::string& name, const MLModelConfiguration& configuration) -> std::shared_ptr<const MLModel> {
        if (pathExists(folder / (name + ".mlmodelc"))) return MLModel::load(folder / (name + ".mlmodelc"), configuration);
        if (pathExists(folder / (name + ".mlpackage")))
            return MLModel::loadPackage(folder / (name + ".mlpackage"), configuration,
                                        [&](const std::string& why) { logger.warning(why); });
        return nullptr;
    };
    shared.encoder = loadShared("encoder", shared.mlConfiguration);
    if (!shared.encoder)
        throw ASRError::processingFailed("Neither encoder.mlmodelc nor encoder.mlpackage found in " + folder.string());
    // Only the flag is recorded. A state made here would be common to the managers using the set,
    // and their streams would mix; loadFromShared() makes one per manager.
    if (!shared.encoder->modelDescription().stateDescriptionsByName.empty()) {
        shared.encoderIsStateful = true;
        logger.info("Encoder has MLState \u2014 per-stream state will be allocated on consumer init");
    }
    const auto optional = [&](const std::string& name, const MLModelConfiguration& configuration) {
        auto model = loadShared(name, configuration);
        if (model)
            logger.info(pathExists(folder / (name + ".mlmodelc")) ? "Loaded shared " + name + ".mlmodelc"
                                                                  : "Compiled + loaded shared " + name + ".mlpackage");
        return model;
    };
    shared.decoder = optional("decoder", shared.mlConfiguration);
    shared.joint = optional("joint", shared.mlConfiguration);
    shared.decoderJointArgmax = optional("decoder_joint_argmax", shared.mlConfiguration);
    // The same order of preference as in loadModels(): a fused model further down is looked for
    // only when the ones before it are absent.
    if (!shared.decoderJointArgmax) shared.decoderJointNoEncProj = optional("decoder_joint_noencproj", shared.mlConfiguration);
    if (!shared.decoderJointArgmax && !shared.decoderJointNoEncProj)
        shared.decoderJoint = optional("decoder_joint", shared.mlConfiguration);
    // The batched joint is the one model whose compute units can be overridden on this route. The
    // others use the shared configuration.
    const MLModelConfiguration batched = computeUnitOverride("KELVANE_JOINT_BATCHED_CU", shared.mlConfiguration, logger);
    shared.jointNoEncProjBatched = optional("joint_noencproj_batched", batched);

    // Decoding needs either one fused model or the bare decoder and joint together. A decoder
    // without a joint does not make a pair, so with no fused model it is refused here, before any
    // manager tries to use the set.
    const bool fused = shared.decoderJointArgmax || shared.decoderJointNoEncProj || shared.decoderJoint;
    const bool pair = shared.decoder && shared.joint;
    if (!fused && !pair)
        throw ASRError::processingFailed("No decode path in " + folder.string() +
                                         ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + joint.mlmodelc.");
    // A fused model is no substitute here: a set with decoder_joint_argmax and the batched joint
    // but no bare joint is refused.
    if (shared.jointNoEncProjBatched && !pair)
        throw ASRError::processingFailed(
            "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs "
            "both. Either add them or remove the smart-spec asset.");
    if (!shared.jointNoEncProjBatched && !shared.decoder && !shared.joint)
        logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");
    shared.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json", shared.config.langTagTokenIds);
    logger.info("Shared models preload complete \u2014 ready for N consumers");
    return shared;
}

// Adopts models that are already loaded, so the cost is this manager's own caches, states and
// output arrays. There is no warm-up pass here. A set without an encoder or tokenizer is refused
// before anything held changes.
void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& shared) {
    std::lock_guard lock(operationMutex_);
    if (!shared.encoder || !shared.tokenizer) throw ASRError::processingFailed("The shared model set has no encoder or tokenizer");
    ModelSet set;
    set.config = shared.config;
    set.mlConfiguration = shared.mlConfiguration;
    set.models = shared;
    // A new state per manager keeps the encoder context of one stream out of the others, although
    // they run the same encoder.
    if (shared.encoderIsStateful) set.encoderState = shared.encoder->makeState();
    if (shared.jointNoEncProjBatched)
        if (const auto k = batchWidthOf(*shared.jointNoEncProjBatched)) set.batchedK = *k;
    installLocked(std::move(set));
    logger_.info("Nemotron multilingual manager initialized from shared models (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

// The caller holds operationMutex_. The order is check, build, swap: the set is checked against
// its models, the arrays, extractors and options are built in locals, and only then are members
// replaced. New work that can throw belongs in the part before the swap.
void StreamingNemotronMultilingualAsrManager::installLocked(ModelSet set) {
    // Every size of the configuration is bounded by what the models take before anything is
    // made from it: a few bytes of metadata could otherwise ask for gigabytes.
    auto& m = set.models;
    // Repeated although both folder loaders validate too, because a shared set comes from the
    // caller and may have been changed or put together by hand.
    set.config.validate();
    set.config.requireTakenBy({m.encoder.get(), m.decoder.get(), m.joint.get(), m.decoderJoint.get(), m.decoderJointArgmax.get(),
                               m.decoderJointNoEncProj.get(), m.jointNoEncProjBatched.get()});
    // Everything that can fail is made first; the swap below cannot fail.
    const FreshState fresh = freshState(set.config);
    NemotronMelExtractor extractor = NemotronMelExtractor::standard(static_cast<int>(set.config.melFeatures));
    NemotronMelExtractor prefetchExtractor = NemotronMelExtractor::standard(static_cast<int>(set.config.melFeatures));
    // A slot without a model passes null and gets empty options, so no options from an earlier set
    // remain attached to it.
    auto encoderOptions = makePredictionOptions(m.encoder.get());
    auto decoderOptions = makePredictionOptions(m.decoder.get());
    auto jointOptions = makePredictionOptions(m.joint.get());
    auto fusedOptions = makePredictionOptions(m.decoderJoint.get());
    auto argmaxOptions = makePredictionOptions(m.decoderJointArgmax.get());
    auto noEncProjOptions = makePredictionOptions(m.decoderJointNoEncProj.get());
    auto batchedOptions = makePredictionOptions(m.jointNoEncProjBatched.get());

    mlConfiguration_ = std::move(set.mlConfiguration);
    // Has to come before the reads of config_ further down, which take the default prompt and the
    // blank index from the new configuration.
    setConfig(std::move(set.config));
    melExtractor_.emplace(std::move(extractor));
    prefetchMelExtractor_.emplace(std::move(prefetchExtractor));
    // Every slot is replaced: a model the new set lacks is not kept from an earlier one.
    encoder_ = std::move(m.encoder);
    decoder_ = std::move(m.decoder);
    joint_ = std::move(m.joint);
    decoderJoint_ = std::move(m.decoderJoint);
    decoderJointArgmax_ = std::move(m.decoderJointArgmax);
    decoderJointNoEncProj_ = std::move(m.decoderJointNoEncProj);
    jointNoEncProjBatched_ = std::move(m.jointNoEncProjBatched);
    tokenizer_ = std::move(m.tokenizer);
    // The running text follows the vocabulary now loaded.
    transcript_.clear();
    // The token ids gathered so far survive a load. Their text is rebuilt from them with the new
    // tokenizer, so ids it does not know drop out of the transcript.
    appendToTranscript(accumulatedTokenIds_);
    jointNoEncProjBatchedK_ = set.batchedK;
    encoderState_ = std::move(set.encoderState);
    // The saved encoder state was taken from the previous encoder and must not be put back into
    // the new one.
    encoderStateBefore_.reset();
    encoderPredictionOptions_ = std::move(encoderOptions);
    decoderPredictionOptions_ = std::move(decoderOptions);
    jointPredictionOptions_ = std::move(jointOptions);
    decoderJointPredictionOptions_ = std::move(fusedOptions);
    decoderJointArgmaxPredictionOptions_ = std::move(argmaxOptions);
    decoderJointNoEncProjPredictionOptions_ = std::move(noEncProjOptions);
    jointNoEncProjBatchedPredictionOptions_ = std::move(batchedOptions);
    // A load returns the prompt to the default of the new configuration. A prompt chosen before
    // the load has to be chosen again.
    currentPromptId_ = narrow32(config_.defaultPromptId);
    cacheChannel_ = fresh.cacheChannel;
    cacheTime_ = fresh.cacheTime;
    cacheLen_ = fresh.cacheLen;
    hState_ = fresh.hState;
    cState_ = fresh.cState;
    lastToken_ = narrow32(config_.blankIdx);
    melCache_ = {};
    // Mel frames and encoder output prepared ahead came from the earlier models, and decoding them
    // with the new ones would mix two sets.
    prefetchedMel_ = {};
    prefetchedEncoded_ = {};
    prefetchedEncoderProj_ = {};
    sessionFailed_ = false;
}

// Runs models once and throws the results away, so that one-time preparation in the runtime is not
// left to the first real chunk. The caches and states are passed as inputs and none of the outputs
// is stored, so the stream remains at its start.
void StreamingNemotronMultilingualAsrManager::warmupModels() {
    if (!encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_) return;
    const auto run = [](const MLModel& model, std::map<std::string, MLFeatureValue> inputs, const MLPredictionOptions& options = {}) {
        try {
            model.prediction(MLDictionaryFeatureProvider(std::move(inputs)), options);
        } catch (const std::exception&) {
            // A pass the runtime refuses only leaves that model cold.
        }
    };
    // Without a state object: a stateful encoder refuses this pass, and its state is left as
    // loading made it.
    {
        MLMultiArray mel;
        try {
            mel = MLMultiArray({1, config_.melFeatures, config_.totalMelFrames}, MLMultiArrayDataType::float32);
        } catch (const std::exception&) {
        }
        // A failed allocation leaves the array null. The encoder pass is then skipped and the
        // decoder passes below still run.
        if (mel)
            run(*encoder_, {{"mel", MLFeatureValue(mel)},
                            {"mel_length", MLFeatureValue(int32Array({1}, narrow32(config_.totalMelFrames)))},
                            {"cache_channel", MLFeatureValue(cacheChannel_)},
                            {"cache_time", MLFeatureValue(cacheTime_)},
                            {"cache_len", MLFeatureValue(cacheLen_)},
                            {"prompt_id", MLFeatureValue(int32Array({1}, currentPromptId_))}});
    }
    MLMultiArray token, length, encoderStep;
    try {
        token = int32Array({1, 1}, narrow32(config_.blankIdx));
        length = int32Array({1}, 1);
        encoderStep = MLMultiArray({1, config_.encoderDim, 1}, MLMultiArrayDataType::float32);
    } catch (const std::exception&) {
        // Without these inputs there is nothing to give the decoders. Warm-up ends quietly, since
        // the models are already installed and usable.
        return;
    }
    const std::map<std::string, MLFeatureValue> recurrent{{"token", MLFeatureValue(token)},
                                                          {"token_length", MLFeatureValue(length)},
                                                          {"h_in", MLFeatureValue(hState_)},
                                                          {"c_in", MLFeatureValue(cState_)}};
    auto withEncoder = recurrent;
    withEncoder.emplace("encoder", MLFeatureValue(encoderStep));
    // A fused model, when one of these two is present, is warmed instead of the bare pair, so the
    // pair gets its pass only if both are missing.
    if (decoderJointArgmax_) {
        run(*decoderJointArgmax_, withEncoder);
    } else if (decoderJoint_) {
        run(*decoderJoint_, withEncoder);
    } else if (decoder_ && joint_) {
        run(*decoder_, recurrent);
        run(*joint_, {{"encoder", MLFeatureValue(encoderStep)},
                      {"decoder", MLFeatureValue(MLMultiArray({1, projectedWidth, 1}, MLMultiArrayDataType::float32))}});
    }
    if (jointNoEncProjBatched_) {
        // The input arrays are built before run() is entered, so its own catch does not cover
        // them. This one keeps a failed allocation from turning a finished load into an error.
        try {
            run(*jointNoEncProjBatched_,
                {{"encoder_proj",
                  MLFeatureValue(MLMultiArray({1, jointNoEncProjBatchedK_, projectedWidth}, MLMultiArrayDataType::float32))},
                 {"decoder", MLFeatureValue(MLMultiArray({1, projectedWidth, 1}, MLMultiArrayDataType::float32))}},
                jointNoEncProjBatchedPredictionOptions_ ? *jointNoEncProjBatchedPredictionOptions_ : MLPredictionOptions{});
        } catch (const std::exception&) {
        }
    }
    logger_.info("Model warm-up complete");
}

// --- Settings ---

void StreamingNemotronMultilingualAsrManager::setPartialCallback(TranscriptCallback callback) {
    std::lock_guard lock(operationMutex_);
    partialCallback_ = std::move(callback);
}

// Without a language the configuration decides which prompt stands for it, and the log calls it
// "auto". The code is stored before seeding because applyForcedPrefixLocked() reads it. Seeding
// works on the decoder states as they are now, so a change in mid-stream adds the tag to the
// context already there.
void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& language) {
    std::lock_guard lock(operationMutex_);
    currentPromptId_ = narrow32(config_.promptId(language));
    currentLanguageCode_ = language;
    logger_.info("Prompt id set to " + std::to_string(currentPromptId_) + " for language " + (language ? *language : "auto"));
    if (useForcedPrefix_) seedForcedPrefixLogged();
}

// Turning it on seeds at once when a language is set. Turning it off only stops later seeding:
// decoder states that were already advanced stay so until they are reset.
void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
    std::lock_guard lock(operationMutex_);
    useForcedPrefix_ = enabled;
    logger_.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
    if (enabled) seedForcedPrefixLogged();
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    std::lock_guard lock(operationMutex_);
    return useForcedPrefix_;
}

// Sets the id alone. The stored language code stays as it is and no prefix is seeded, unlike in
// setLanguage(). Values beyond int32 are clamped.
void StreamingNemotronMultilingualAsrManager::setPromptId(std::int64_t promptId) {
    std::lock_guard lock(operationMutex_);
    currentPromptId_ = narrow32(promptId);
}

std::int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
    std::lock_guard lock(operationMutex_);
    return currentPromptId_;
}

// Not necessarily heard in the audio: a successful forced prefix records its own language here
// when none has been recorded yet.
std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    std::lock_guard lock(operationMutex_);
    return firstDetectedLanguage_;
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
    std::lock_guard lock(operationMutex_);
    return appendTerminalPunctuation_;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool enabled) {
    std::lock_guard lock(operationMutex_);
    appendTerminalPunctuation_ = enabled;
}

MLModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
    std::lock_guard lock(operationMutex_);
    return mlConfiguration_;
}

// Seeding is an extra, so its failure is logged and does not reach the caller of a setter or a
// reset. The members change only after the prediction has succeeded, so a failure leaves the
// unseeded state.
void StreamingNemotronMultilingualAsrManager::seedForcedPrefixLogged() {
    try {
        applyForcedPrefixLocked();
    } catch (const std::exception& error) {
        logger_.error(std::string("Forced prefix seeding failed: ") + error.what());
    }
}

// Runs the language's tag token through the decoder as if it had just been emitted, so that
// recognition starts in that language's context. The result lies in the returned states; the
// decoder's other output is not used.
void StreamingNemotronMultilingualAsrManager::applyForcedPrefixLocked() {
    // Seeding needs the bare decoder. A set that has only a fused model returns here without a
    // message, and the stream starts unseeded.
    if (!useForcedPrefix_ || !currentLanguageCode_ || !tokenizer_ || !decoder_ || !hState_ || !cState_) return;
    const auto tag = tokenizer_->langTagTokenId(*currentLanguageCode_);
    if (!tag) {
        logger_.info("Forced prefix: no lang-tag token for " + *currentLanguageCode_ + "; skipping seed");
        return;
    }
    const auto output = decoder_->prediction(MLDictionaryFeatureProvider(
        std::map<std::string, MLFeatureValue>{{"token", MLFeatureValue(int32Array({1, 1}, narrow32(*tag)))},
                                              {"token_length", MLFeatureValue(int32Array({1}, 1))},
                                              {"h_in", MLFeatureValue(hState_)},
                                              {"c_in", MLFeatureValue(cState_)}}));
    // Both states are required before either is replaced, since one new state beside one old one
    // would describe no real point of the stream.
    auto h = outputArray(*output, "h_out"), c = outputArray(*output, "c_out");
    if (!h || !c) {
        logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
        return;
    }
    hState_ = std::move(*h);
    cState_ = std::move(*c);
    // Changes together with the two states, which now include this token.
    lastToken_ = narrow32(*tag);
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = currentLanguageCode_;
    logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(*tag) + " for " + *currentLanguageCode_);
}

// --- Clearing ---

void StreamingNemotronMultilingualAsrManager::reset() {
    std::lock_guard lock(operationMutex_);
    resetLocked();
}

// Results and buffered audio are cleared first and cannot fail; the model states follow and can. A
// failure there is logged, so after this call the transcript is empty in either case.
void StreamingNemotronMultilingualAsrManager::resetLocked() {
    {
        // The buffer lock is taken inside the operation lock and released at the end of this
        // block. Code that needs both must take them in the same order, or two threads can block
        // each other.
        std::lock_guard buffer(bufferMutex_);
        audioBuffer_.clear();
        audioBufferOffset_ = 0;
    }
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    transcript_.clear();
    lastFinishTokenTimings_.clear();
    processedChunks_ = 0;
    absoluteFrameBase_ = 0;
    // Has to be cleared before the seeding at the end, which records its language only when none
    // is set.
    firstDetectedLanguage_.reset();
    try {
        // The failure flag is lowered only after this succeeds. If it throws, the flag keeps its
        // value and the old states stay in place.
        resetStatesLocked();
        sessionFailed_ = false;
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
    // Comes after the states were renewed, because renewing them would wipe out the seed.
    if (useForcedPrefix_) seedForcedPrefixLogged();
}

// Renews the model context only: token lists, transcript, counters and buffered samples stay.
// Unlike reset(), it passes a failure on to the caller and does not seed the forced prefix.
void StreamingNemotronMultilingualAsrManager::resetStates() {
    std::lock_guard lock(operationMutex_);
    resetStatesLocked();
}

void StreamingNemotronMultilingualAsrManager::resetStatesLocked() {
    // Made whole first: a failure changes nothing.
    const FreshState fresh = freshState(config_);
    std::shared_ptr<tolvek::ml::MLState> state = encoderState_;
    // An MLState is updated in place by predictions, so a stateful encoder starts afresh with a
    // new object. A stateless one keeps the pointer it had.
    if (encoder_ && !encoder_->modelDescription().stateDescriptionsByName.empty()) state = encoder_->makeState();
    cacheChannel_ = fresh.cacheChannel;
    cacheTime_ = fresh.cacheTime;
    cacheLen_ = fresh.cacheLen;
    // The saved copy belongs to the state being replaced. It is dropped only when a new state
    // object was made.
    if (state != encoderState_) encoderStateBefore_.reset();
    encoderState_ = std::move(state);
    melCache_ = {};
    prefetchedMel_ = {};
    prefetchedEncoded_ = {};
    prefetchedEncoderProj_ = {};
    hState_ = fresh.hState;
    cState_ = fresh.cState;
    lastToken_ = narrow32(config_.blankIdx);
}

// Resets first, while the encoder is still there to make a state, and then lets go of the members
// listed. Transcripts read as empty from here on because the tokenizer is gone, and a new load is
// needed to recognize again.
void StreamingNemotronMultilingualAsrManager::cleanup() {
    std::lock_guard lock(operationMutex_);
    resetLocked();
    melExtractor_.reset();
    prefetchMelExtractor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    tokenizer_.reset();
    cacheChannel_ = {};
    cacheTime_ = {};
    cacheLen_ = {};
    melCache_ = {};
    hState_ = {};
    cState_ = {};
    logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

// --- Results ---

NemotronMultilingualDecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    // These figures stay readable after a reset, which does not touch them.
    std::lock_guard lock(operationMutex_);
    return lastFinish_;
}

std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() const {
    std::lock_guard lock(operationMutex_);
    return transcriptText();
}

// Extends the running text only; keeping the ids is up to the caller. Language tags and ids
// without a piece add nothing. Working id by id lets the same code serve new tokens and the
// rebuilding of the whole text after a load.
void StreamingNemotronMultilingualAsrManager::appendToTranscript(std::span<const int> ids) {
    if (!tokenizer_) return;
    for (const int id : ids)
        if (!tokenizer_->langTagTokenIds().contains(id))
            if (const std::string* piece = tokenizer_->base().pieceIfPresent(id)) transcript_.append(*piece);
}

// Spaces are collapsed on reading and not in the stored text, so later pieces are joined to
// exactly what earlier ones left.
std::string StreamingNemotronMultilingualAsrManager::transcriptText() const {
    return tokenizer_ ? NemotronMultilingualTokenizer::collapseSpaces(transcript_.text()) : std::string();
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
    std::lock_guard lock(operationMutex_);
    return accumulatedTokenTimings_;
}

std::uint64_t StreamingNemotronMultilingualAsrManager::prepNanos() const {
    std::lock_guard lock(operationMutex_);
    return prepNanos_;
}
std::uint64_t StreamingNemotronMultilingualAsrManager::encNanos() const {
    std::lock_guard lock(operationMutex_);
    return encNanos_;
}
std::uint64_t StreamingNemotronMultilingualAsrManager::decNanos() const {
    std::lock_guard lock(operationMutex_);
    return decNanos_;
}
// Separate from processedChunks(): a reset sets that counter to zero but leaves this one, the skip
// count and the three nanosecond totals as they are.
std::int64_t StreamingNemotronMultilingualAsrManager::chunkCount() const {
    std::lock_guard lock(operationMutex_);
    return chunkCount_;
}
std::int64_t StreamingNemotronMultilingualAsrManager::vadSkipCount() const {
    std::lock_guard lock(operationMutex_);
    return vadSkipCount_;
}
std::int64_t StreamingNemotronMultilingualAsrManager::processedChunks() const {
    std::lock_guard lock(operationMutex_);
    return processedChunks_;
}
std::int64_t StreamingNemotronMultilingualAsrManager::jointNoEncProjBatchedK() const {
    std::lock_guard lock(operationMutex_);
    return jointNoEncProjBatchedK_;
}

// Trims ASCII whitespace, capitalizes the first character and adds a full stop when the text has
// no closing mark. "  hello world " with language "en" gives "Hello world."; "ready?" gives
// "Ready?".
std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(const std::string& text,
                                                                             const std::optional<std::string>& language) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    // Text that is empty or all whitespace comes back unchanged, so no lone full stop is produced
    // and the code below has a first character to read.
    if (begin == end) return text;
    const std::string trimmed = text.substr(begin, end - begin);
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(trimmed);
    // ICU strings count UTF-16 units, so a character outside the basic plane takes two. Splitting
    // after one unit would cut such a character in half.
    const std::int32_t firstLength = U16_LENGTH(unicode.char32At(0));
    // Upper-casing uses the root locale, so the result does not depend on the system language;
    // under Turkish rules "i" would become a dotted capital.
    icu::UnicodeString first(unicode, 0, firstLength);
    // Full case mapping: "ß" becomes "SS".
    first.toUpper(icu::Locale::getRoot());
    std::string result;
    first.toUTF8String(result);
    // toUTF8String() appends, so the untouched rest of the text lands behind the capitalized
    // beginning.
    icu::UnicodeString(unicode, firstLength).toUTF8String(result);
    for (const char* stop : {".", "!", "?", "\u3002", "\uFF01", "\uFF1F", "\u2026"})
        if (trimmed.ends_with(stop)) return result;
    // A prefix test, so that regional codes such as "zh-CN" and "ja-JP" match too. Without a
    // language the ASCII full stop is used.
    const bool cjk = language && (language->starts_with("zh") || language->starts_with("ja"));
    return result + (cjk ? "\u3002" : ".");
}

} // namespace kelvane
