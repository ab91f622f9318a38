/*
 * Finds a language pack on disk, loads its models, output keys and constants, and hands them out
 * to the synthesiser through getters that lock one mutex. loadIfNeeded must succeed before the
 * model, key and constants getters stop throwing. It sets the pack's root directory first, which
 * is all that voiceData, repoDir and the speaker projection need. The rest is gathered in a local
 * struct and copied into the members at the end. The Mimi encoder is loaded on its own by
 * loadMimiEncoderIfNeeded, and cloning draws on it together with the optional projection.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsModelStore.h"

#include "platform/io/FileInput.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace kelvane {

namespace fs = std::filesystem;
namespace PocketNames = ModelNames::PocketTTS;
using tolvek::ml::MLComputeUnits;
using tolvek::ml::MLModel;
using tolvek::ml::MLModelConfiguration;

namespace {

// Counts floats, not bytes: 32768 values of 4 bytes make the 131072 bytes that the size warning in
// loadSpeakerProjection spells out as text, so both have to change together.
constexpr std::size_t kProjectionValues = 32768;

// Uses the steady clock, so a change of the wall clock during a load cannot distort the time. The
// text has two decimals, so 1.234 seconds gives "1.23".
std::string seconds(std::chrono::steady_clock::time_point start) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", elapsed);
    return text;
}

// Shared by every load in this store. Only the two stateful loads pass a function name, because
// they pick different functions out of one model file.
std::shared_ptr<MLModel> loadPocketModel(const fs::path& folder, const std::string& file, MLComputeUnits units,
                                         const std::string& functionName = {}) {
    MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.functionName = functionName;
    return MLModel::load(folder / file, configuration);
}

// Returns a copy, so a getter's result stays valid after its lock is released. An empty optional
// becomes modelNotFound with the getter's own message.
template <class T>
T require(const std::optional<T>& value, const std::string& message) {
    if (!value) throw PocketTTSError::modelNotFound(message);
    return *value;
}

// Pointer overload: the optional template cannot deduce its type from a shared_ptr, so the model
// getters need this one.
std::shared_ptr<MLModel> require(const std::shared_ptr<MLModel>& model, const std::string& message) {
    if (!model) throw PocketTTSError::modelNotFound(message);
    return model;
}

// Everything one load produces, published at once.
struct Loaded {
    // With the aneState placement only mimi is filled here, and the other three stay null, which
    // is how their getters come to throw.
    std::shared_ptr<MLModel> cond, flowlm, flow, mimi;
    // Set only by the aneState branch. The cond and flowlm keys below are set only by the other
    // branch, while mimiKeys is set by both.
    std::optional<PocketTtsStateModels> state;
    std::optional<PocketTtsLayerKeys> condKeys, flowlmKeys;
    std::optional<PocketTtsMimiKeys> mimiKeys;
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
};

} // namespace

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory, PocketTtsPrecision precision,
                                         PocketTtsModelPlacement placement)
    : directory_(std::move(directory)), language_(language), precision_(precision), placement_(placement) {}

// One of the two members is enough to test, since loadIfNeeded assigns all its results under a
// single lock. The aneState placement leaves condStepModel_ null and sets stateModelsStore_, and
// the other placements do the reverse.
bool PocketTtsModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    return condStepModel_ || stateModelsStore_;
}

// Returns at once when a load has already been published. Otherwise it makes sure the files exist,
// loads by placement, reads the constants and publishes. An exception from any step leaves the
// model members as they were, so isLoaded stays false.
void PocketTtsModelStore::loadIfNeeded() {
    if (isLoaded()) return;
    const fs::path root = PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_, placement_);
    {
        // The root is set ahead of the models, so voiceData and repoDir work from here on, even if
        // a later step of this load throws.
        std::lock_guard lock(mutex_);
        languageRootDirectory_ = root;
    }
    logger_.info("Loading PocketTTS CoreML models (language=" + rawValue(language_) +
                 ", precision=" + std::string(precision_ == PocketTtsPrecision::int8 ? "int8" : "fp16") + ")...");
    Loaded loaded;
    const auto start = std::chrono::steady_clock::now();
    if (placement_ == PocketTtsModelPlacement::aneState) {
        // The stateful functions need a runtime with model states and multifunction bundles,
        // which this platform's runtime always has.
        PocketTtsStateModels models;
        // The same file is loaded twice, once per function, which yields separate model objects
        // for prefill and generate.
        models.prefill = loadPocketModel(root, PocketNames::pocketStateFile, MLComputeUnits::cpuAndNeuralEngine,
                                         PocketNames::StateFunction::prefill);
        models.generate = loadPocketModel(root, PocketNames::pocketStateFile, MLComputeUnits::cpuAndNeuralEngine,
                                          PocketNames::StateFunction::generate);
        logger_.info("Loaded pocket_state.mlmodelc (functions: prefill, generate; computeUnits=cpuAndNeuralEngine)");
        loaded.state = models;
        // The Mimi decoder is held to the CPU in this branch and in the other one, whatever the
        // placement.
        loaded.mimi = loadPocketModel(root, PocketNames::mimiDecoderFile, MLComputeUnits::cpuOnly);
        loaded.mimiKeys = PocketTtsMimiKeys::discover(*loaded.mimi);
        logger_.info("Loaded mimi_decoder.mlmodelc (computeUnits=cpuOnly)");
        logger_.info("PocketTTS state-pipeline models loaded in " + seconds(start) + "s");
    } else {
        // From here the placement is not aneState, so one flag tells the ANE files from the
        // default ones. Precision affects the choice of file name only when the flag is false.
        const bool ane = placement_ == PocketTtsModelPlacement::ane;
        const std::string condFile = ane ? PocketNames::condPrefillAneFile : PocketNames::condPrefillFile;
        const std::string flowlmFile = ane ? PocketNames::flowlmStepAneFile : PocketNames::flowlmStepFile(precision_);
        // Each entry refers to a field of loaded through slot, so the loop fills the struct
        // directly. The reference lets the assignment work even though the entries are const.
        const struct {
            const std::string& file;
            MLComputeUnits units;
            std::shared_ptr<MLModel>& slot;
        } order[] = {{condFile, MLComputeUnits::all, loaded.cond},
                     {flowlmFile, ane ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all, loaded.flowlm},
                     {PocketNames::flowDecoderFusedFile, MLComputeUnits::all, loaded.flow},
                     {PocketNames::mimiDecoderFile, MLComputeUnits::cpuOnly, loaded.mimi}};
        for (const auto& entry : order) {
            entry.slot = loadPocketModel(root, entry.file, entry.units);
            // The units are logged as the enum's integer value, unlike the state branch, which
            // writes the name out.
            logger_.info("Loaded " + entry.file + " (computeUnits=" + std::to_string(static_cast<int>(entry.units)) + ")");
        }
        // The layer count comes from the language and sizes both key sets.
        const int layers = transformerLayers(language_);
        using Kind = PocketTtsLayerKeys::ModelKind;
        if (ane) {
            // ANE keys are built from the layer count and model kind alone, without looking at the
            // loaded models.
            loaded.condKeys = PocketTtsLayerKeys::ane(layers, Kind::cond);
            loaded.flowlmKeys = PocketTtsLayerKeys::ane(layers, Kind::flowlm);
        } else {
            // These keys are read from the models themselves, so this has to come after the loop
            // that fills loaded.cond and loaded.flowlm.
            loaded.condKeys = PocketTtsLayerKeys::discover(*loaded.cond, Kind::cond, layers, PocketNames::condPrefill);
            loaded.flowlmKeys = PocketTtsLayerKeys::discover(*loaded.flowlm, Kind::flowlm, layers, PocketNames::flowlmStep);
        }
        loaded.mimiKeys = PocketTtsMimiKeys::discover(*loaded.mimi);
        logger_.info("All PocketTTS models loaded in " + seconds(start) + "s");
    }
    // Constants come last and from the same root as the models. If reading them throws, the models
    // loaded above are released with the local struct.
    loaded.constants = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(root));
    logger_.info("PocketTTS constants loaded");

    // Published only now: a store whose keys or constants failed is not loaded, and the next
    // call starts over instead of serving models that can never synthesise.
    std::lock_guard lock(mutex_);
    // One model serves both the step and the prefill role, so condStep() and condPrefill() return
    // the same object, and their key sets are equal as well.
    condStepModel_ = loaded.cond;
    condPrefillModel_ = loaded.cond;
    flowlmStepModel_ = loaded.flowlm;
    flowDecoderModel_ = loaded.flow;
    mimiDecoderModel_ = loaded.mimi;
    stateModelsStore_ = loaded.state;
    condLayerKeys_ = loaded.condKeys;
    condPrefillLayerKeys_ = loaded.condKeys;
    flowlmLayerKeys_ = loaded.flowlmKeys;
    mimiDecoderKeysCache_ = loaded.mimiKeys;
    constantsBundle_ = loaded.constants;
}

// The lock covers only the copy of the pointer. The caller then shares ownership and runs the
// model without holding up the store.
std::shared_ptr<MLModel> PocketTtsModelStore::condStep() const {
    std::lock_guard lock(mutex_);
    return require(condStepModel_, "PocketTTS cond_step model not loaded");
}
std::shared_ptr<MLModel> PocketTtsModelStore::condPrefill() const {
    std::lock_guard lock(mutex_);
    return require(condPrefillModel_, "PocketTTS cond_prefill model not loaded");
}
std::shared_ptr<MLModel> PocketTtsModelStore::flowlmStep() const {
    std::lock_guard lock(mutex_);
    return require(flowlmStepModel_, "PocketTTS flowlm_step model not loaded");
}
std::shared_ptr<MLModel> PocketTtsModelStore::flowDecoder() const {
    std::lock_guard lock(mutex_);
    return require(flowDecoderModel_, "PocketTTS flow_decoder model not loaded");
}
std::shared_ptr<MLModel> PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard lock(mutex_);
    return require(mimiDecoderModel_, "PocketTTS mimi_decoder model not loaded");
}
// loadIfNeeded does not set this model, so a fully loaded store still throws here until
// loadMimiEncoderIfNeeded has run.
std::shared_ptr<MLModel> PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard lock(mutex_);
    return require(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}
// Throws for any placement but aneState, even after a successful load.
PocketTtsStateModels PocketTtsModelStore::stateModels() const {
    std::lock_guard lock(mutex_);
    return require(stateModelsStore_, "PocketTTS state models not loaded");
}
// False before a load and also after an aneState load, which has no separate cond model.
bool PocketTtsModelStore::hasCondPrefill() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(condPrefillModel_);
}
PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return require(condLayerKeys_, "PocketTTS cond_step layer keys not discovered");
}
PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return require(flowlmLayerKeys_, "PocketTTS flowlm_step layer keys not discovered");
}
PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
    std::lock_guard lock(mutex_);
    return require(mimiDecoderKeysCache_, "PocketTTS mimi_decoder keys not discovered");
}
// Hands back an empty optional where the other key getters throw, so callers have to test the
// result.
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return condPrefillLayerKeys_;
}
// Checked by hand because neither require overload accepts a shared_ptr to the constants bundle.
std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    std::lock_guard lock(mutex_);
    if (!constantsBundle_) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
    return constantsBundle_;
}
// Succeeds as soon as loadIfNeeded has found the root, which is before isLoaded turns true.
fs::path PocketTtsModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    return require(languageRootDirectory_, "PocketTTS repository not loaded");
}

// Looks in the cache and copies the root under the lock, then lets go of it while the voice is
// fetched, so a slow download does not block the getters. Throws modelNotFound if the voice is not
// cached and no root is known yet.
PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
    fs::path root;
    {
        std::lock_guard lock(mutex_);
        if (auto found = voiceCache_.find(voice); found != voiceCache_.end()) return found->second;
        root = require(languageRootDirectory_, "PocketTTS repository not loaded");
    }
    PocketTtsVoiceData data = PocketTtsResourceDownloader::ensureVoice(voice, language_, root);
    std::lock_guard lock(mutex_);
    // Two callers that both missed the same voice may each fetch it. The later one simply
    // overwrites the entry.
    voiceCache_[voice] = data;
    return data;
}

// Works from the directory given to the constructor, not from the pack root, so it does not depend
// on loadIfNeeded.
void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        if (mimiEncoderModel_) return;
    }
    const fs::path encoder = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
    logger_.info("Loading Mimi encoder for voice cloning...");
    const auto start = std::chrono::steady_clock::now();
    // The path is split into folder and file name because loadPocketModel joins the two again.
    auto model = loadPocketModel(encoder.parent_path(), encoder.filename().string(), MLComputeUnits::cpuAndGPU);
    {
        std::lock_guard lock(mutex_);
        mimiEncoderModel_ = model;
    }
    logger_.info("Mimi encoder loaded in " + seconds(start) + "s");
}

// Tells whether the encoder is on disk, not whether it is loaded. The file sits two levels above
// the pack root, so for a root of a/b/c it is looked for in a. The error_code overload turns a
// file system failure into false instead of an exception.
bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    std::lock_guard lock(mutex_);
    if (!languageRootDirectory_) return false;
    std::error_code error;
    return fs::exists(languageRootDirectory_->parent_path().parent_path() / PocketNames::mimiEncoderFile, error);
}

// Returns the cached projection or reads both matrices. A failed attempt is not cached, so a later
// call tries the files again and may repeat its warning. An unknown root gives an empty result
// without any log line.
std::optional<PocketTtsVoiceCloner::SpeakerProjection> PocketTtsModelStore::loadSpeakerProjection() {
    fs::path root;
    {
        std::lock_guard lock(mutex_);
        if (speakerProjectionCache_) return speakerProjectionCache_;
        if (!languageRootDirectory_) return std::nullopt;
        root = *languageRootDirectory_;
    }
    const auto readMatrix = [this](const fs::path& path) -> std::optional<std::vector<float>> {
        // Raw little-endian float32 values: a file of another size is refused before it is read.
        struct WrongSize {
            std::uint64_t bytes;
        };
        std::string bytes;
        try {
            // Throws for any size but 32768 * 4 = 131072. A file of 65536 bytes, for example, is
            // reported with that number and ignored.
            const auto checkSize = [](std::uint64_t size) {
                if (size != kProjectionValues * 4) throw WrongSize{size};
            };
            bytes = tolvek::io::readFileOfCheckedSize(path, checkSize);
            checkSize(bytes.size()); // it shrank meanwhile
        } catch (const WrongSize& wrong) {
            logger_.warning("PocketTTS projection file " + path.filename().string() + " has " + std::to_string(wrong.bytes) +
                            " bytes, expected 131072; ignoring.");
            return std::nullopt;
        } catch (const std::exception&) {
            // A file that is missing or cannot be read ends here without a message of its own.
            // WrongSize does not derive from std::exception, which is why it has a separate
            // handler.
            return std::nullopt;
        }
        std::vector<float> values(kProjectionValues);
        // The size check guarantees that bytes holds exactly as many bytes as values. They are
        // copied unchanged, so the host must be little-endian like the file.
        std::memcpy(values.data(), bytes.data(), bytes.size());
        return values;
    };
    // The pseudo-inverse lies two levels above the pack root and the weight inside the pack. Both
    // are read before either is tested, so each file of the wrong size gets its own warning.
    auto pinv = readMatrix(root.parent_path().parent_path() / PocketNames::encoderRecoverPinvFile);
    auto target = readMatrix(root / PocketNames::constantsBinDir / PocketNames::speakerProjWeightFile);
    if (pinv && target) {
        PocketTtsVoiceCloner::SpeakerProjection projection{std::move(*pinv), std::move(*target)};
        std::lock_guard lock(mutex_);
        // Stores a copy, so the caller's projection and the cached one are independent.
        speakerProjectionCache_ = projection;
        return projection;
    }
    const std::string raw = rawValue(language_);
    const std::string tracker = " (see the package's issue tracker).";
    // English gets no further warning here and goes straight to the empty result.
    if (language_ == PocketTtsLanguage::english) {
    } else if (transformerLayers(language_) == 6) {
        logger_.warning(
            "PocketTTS live voice cloning is not supported for the " + raw +
            " (6-layer) pack \u2014 the upstream model produces garbled/truncated output for cloned voices. Use the 24-layer "
            "variant (" +
            raw + "_24L) for voice cloning" + tracker);
    } else {
        logger_.warning(
            "PocketTTS speaker projection assets missing for " + raw +
            " (need encoder_recover_pinv.bin at repo root and speaker_proj_weight.bin in constants_bin). Live voice cloning "
            "will not place the voice correctly until they are available" +
            tracker);
    }
    return std::nullopt;
}

// Copies the encoder pointer under the lock and releases it first, because loadSpeakerProjection
// locks the same non-recursive mutex and would otherwise deadlock.
PocketTtsVoiceData PocketTtsModelStore::cloneSamples(const std::vector<float>& samples) {
    std::shared_ptr<MLModel> encoder;
    {
        std::lock_guard lock(mutex_);
        encoder = require(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
    }
    // May be empty. Cloning still goes ahead, and cloneVoice receives the empty optional.
    const auto projection = loadSpeakerProjection();
    return PocketTtsVoiceCloner::cloneVoice(samples, *encoder, projection);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& url) {
    // Called only for its exception: a store without an encoder fails here, before the audio file
    // is opened.
    mimiEncoder();
    return cloneSamples(PocketTtsVoiceCloner::loadAudio(url));
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::vector<float>& samples) { return cloneSamples(samples); }

} // namespace kelvane
