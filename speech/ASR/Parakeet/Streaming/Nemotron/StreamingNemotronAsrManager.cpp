/*
 * Loads and holds the models, geometry and stream state of a streaming recognizer, and gives out
 * its results. The ways to load end in one install step, which checks the geometry against the
 * models, probes the encoder and only then replaces the members. operationMutex_ guards models,
 * configuration and stream state and is held for a whole load, download included. resultsMutex_
 * guards the tokenizer, transcript, timings and counters, and bufferMutex_ the audio; either is
 * taken after operationMutex_, never before it. Methods whose names end in Locked expect
 * operationMutex_ to be held already.
 */
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/EncoderCacheManager.h"
#include "speech/ASR/Parakeet/Streaming/StreamingAsrUtils.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/Download/Repo.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

#include <limits>
#include <stdexcept>

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLModel;
using tolvek::ml::MLModelConfiguration;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

// The band count of the extractor a configuration gets (0: none can be built).
std::int64_t extractorBands(const NemotronStreamingConfig& config) {
    // The count is later cast to int for the extractor, so one above the int range becomes 0 here.
    // Since a valid geometry has at least 1 band, 0 never matches and requireUsable refuses it.
    return config.melFeatures >= 1 && config.melFeatures <= std::numeric_limits<int>::max() ? config.melFeatures : 0;
}

MLModelConfiguration defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(tolvek::ml::MLComputeUnits::cpuAndNeuralEngine);
}

// The files a model folder must hold; "metadata.json" and the fused model are optional.
const std::set<std::string>& requiredFiles() {
    static const std::set<std::string> files{ModelNames::NemotronStreaming::encoderInt8File,
                                             ModelNames::NemotronStreaming::decoderFile, ModelNames::NemotronStreaming::jointFile,
                                             ModelNames::NemotronStreaming::tokenizer};
    return files;
}

} // namespace

// Until a load or setConfig says otherwise, the chunk length shown is the 2240 ms of the default
// geometry.
StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::optional<MLModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize), displayChunkMs_(NemotronStreamingConfig{}.chunkMs),
      mlConfiguration_(configuration ? std::move(*configuration) : defaultConfiguration()) {}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

std::string StreamingNemotronAsrManager::displayName() const {
    // Reads the atomic copy of the chunk length rather than config_, so asking for the name does
    // not wait for a running load.
    return "Nemotron 0.6B (" + std::to_string(displayChunkMs_.load()) + "ms)";
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    std::lock_guard lock(operationMutex_);
    return config_;
}

// The geometry is stored unchecked; checks come when models are installed. The current stream
// state keeps its old shapes until the next reset() or load. A folder load replaces this geometry
// if the folder has a metadata.json.
void StreamingNemotronAsrManager::setConfig(NemotronStreamingConfig config) {
    std::lock_guard lock(operationMutex_);
    config_ = std::move(config);
    displayChunkMs_.store(config_.chunkMs);
}

MLModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
    std::lock_guard lock(operationMutex_);
    return mlConfiguration_;
}

// Models already loaded keep the configuration they were loaded with; this one applies from the
// next load.
void StreamingNemotronAsrManager::setMlConfiguration(MLModelConfiguration configuration) {
    std::lock_guard lock(operationMutex_);
    mlConfiguration_ = std::move(configuration);
}

// --- Loading ---

void StreamingNemotronAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt); }

void StreamingNemotronAsrManager::loadModels(const std::optional<fs::path>& to,
                                             const std::optional<MLModelConfiguration>& configuration,
                                             const DownloadProgressHandler& progressHandler) {
    std::lock_guard lock(operationMutex_);
    // The configuration is kept even if the load below fails, and later loads without one of their
    // own use it.
    if (configuration) mlConfiguration_ = *configuration;
    const fs::path base = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    // With no requested chunk size the 2240 ms repository is used, which agrees with the default
    // geometry.
    const Repo repo = requestedChunkSize_ ? requestedChunkSize_->repo() : Repo(Repo::nemotronStreaming2240);
    // The callback calls the Locked variant because this method already holds operationMutex_.
    StreamingAsrUtils::loadWithRecovery(repo, base, requiredFiles(), progressHandler,
                                        [&](const fs::path& folder) { loadModelsFromLocked(folder); });
}

void StreamingNemotronAsrManager::loadModelsFrom(const fs::path& folder) {
    std::lock_guard lock(operationMutex_);
    loadModelsFromLocked(folder);
}

// Ready-made models carry no metadata, so they are checked against the geometry now in config_;
// call setConfig first if they need another.
void StreamingNemotronAsrManager::loadModels(StreamingNemotronModels models) {
    std::lock_guard lock(operationMutex_);
    installLocked(std::move(models), config_);
}

void StreamingNemotronAsrManager::loadModelsFromLocked(const fs::path& folder) {
    logger_.info("Loading Nemotron CoreML models from " + folder.string() + "...");
    // Works on a copy, so a load that fails later leaves config_ untouched. Without a
    // metadata.json the copy keeps the current geometry, which may come from setConfig or an
    // earlier load.
    NemotronStreamingConfig config = config_;
    const fs::path metadata = folder / ModelNames::NemotronStreaming::metadata;
    std::error_code error;
    if (fs::exists(metadata, error)) {
        config = NemotronStreamingConfig(metadata);
        // Checked before any model loads, so a contradicting file costs no model load.
        config.requireUsable(extractorBands(config));
        logger_.info("Loaded config: " + std::to_string(config.chunkMs) + "ms chunks, " + std::to_string(config.chunkMelFrames) +
                     " mel frames");
    }
    StreamingNemotronModels models;
    models.encoder = MLModel::load(folder / ModelNames::NemotronStreaming::encoderInt8File, mlConfiguration_);
    models.decoder = MLModel::load(folder / ModelNames::NemotronStreaming::decoderFile, mlConfiguration_);
    models.joint = MLModel::load(folder / ModelNames::NemotronStreaming::jointFile, mlConfiguration_);
    const fs::path fused = folder / ModelNames::NemotronStreaming::decoderJointFile;
    // The fused model is an addition: the separate decoder and joint are loaded and required
    // either way.
    if (fs::exists(fused, error)) {
        models.decoderJoint = MLModel::load(fused, mlConfiguration_);
        logger_.info("Loaded fused decoder_joint (B1) \u2014 merged inner-loop path enabled");
    }
    models.tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::NemotronStreaming::tokenizer);
    installLocked(std::move(models), config);
}

// Installs a model set as a whole or not at all: each check that can refuse it runs on locals
// before the first member changes, so a refused set leaves the previous models, geometry and
// stream in use. The tokenizer is not among the required parts; without one the partial transcript
// reads as empty.
void StreamingNemotronAsrManager::installLocked(StreamingNemotronModels models, const NemotronStreamingConfig& config) {
    if (!models.encoder || !models.decoder || !models.joint)
        throw std::invalid_argument("the Nemotron recognizer needs its encoder, decoder and joint models");
    // Every size of the geometry is bounded by what the models take before anything is made
    // from it: a few bytes of metadata could otherwise ask for gigabytes.
    config.validate();
    config.requireTakenBy({models.encoder.get(), models.decoder.get(), models.joint.get(), models.decoderJoint.get()});
    std::optional<NemotronMelExtractor> extractor;
    // The test keeps the cast within int. If no extractor is made, the next line compares the
    // bands with 0 and throws.
    if (extractorBands(config) > 0) extractor = NemotronMelExtractor::standard(static_cast<int>(config.melFeatures));
    config.requireUsable(extractor ? extractor->mel->nMels() : 0);

    // A new model set starts a fresh stream state; the frame base goes on until reset().
    const std::int64_t frameBase = [&] {
        // The frame base belongs to resultsMutex_; it is copied out so that the lock is not held
        // during the encoder probe.
        std::lock_guard results(resultsMutex_);
        return absoluteFrameBase_;
    }();
    // validate() has already confined the blank id to 32 bits, which the cast in freshState relies
    // on.
    StreamState state = freshState(config, frameBase);
    if (!encoderProducesNonZeroOutput(*models.encoder, state, config))
        throw ASRError::encoderInstantiationFailed(probeFailurePrefix +
                                                   " This matches the known cold-start failure of the encoder on iPadOS, where the "
                                                   "encoder runs but its output stays zero; " +
                                                   probeFailureSuffix);

    // From here on the new set takes over. The geometry and state must change together with the
    // models, because the cache and decoder arrays are shaped for this set.
    config_ = config;
    displayChunkMs_.store(config_.chunkMs);
    melExtractor_ = std::move(extractor);
    encoder_ = std::move(models.encoder);
    decoder_ = std::move(models.decoder);
    joint_ = std::move(models.joint);
    // A set without the fused model decodes with its own pair, never with another set's.
    decoderJoint_ = std::move(models.decoderJoint);
    state_ = std::move(state);
    sessionFailed_ = false;
    {
        // The tokenizer and the transcript change under one lock, so a reader never sees text from
        // the old vocabulary beside the new tokenizer. The token ids gathered so far are kept.
        std::lock_guard results(resultsMutex_);
        tokenizer_ = std::move(models.tokenizer);
        // The running transcript follows the vocabulary now loaded.
        StreamingAsrUtils::rebuildTranscript(transcript_, tokenizer_.get(), accumulatedTokenIds_);
    }
    logger_.info("Nemotron models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

// Builds the state from which a stream starts, sized by the given geometry and touching no member.
// With the default values the two decoder arrays have the shape 2 x 1 x 640 and are zero, and the
// last token is the blank id, which serves as the start token. The caller must make sure that the
// blank id fits 32 bits.
StreamingNemotronAsrManager::StreamState StreamingNemotronAsrManager::freshState(const NemotronStreamingConfig& config,
                                                                                 std::int64_t absoluteFrameBase) {
    const auto caches = EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    // The stream starts with a cache length of 1.
    static_cast<std::int32_t*>(caches.len.dataPointer())[0] = 1;
    const std::vector<std::int64_t> decoderShape{config.decoderLayers, 1, config.decoderHidden};
    StreamState state;
    state.cacheChannel = caches.channel;
    state.cacheTime = caches.time;
    state.cacheLen = caches.len;
    state.hState = EncoderCacheManager::createZeroArray(decoderShape, MLMultiArrayDataType::float32);
    state.cState = EncoderCacheManager::createZeroArray(decoderShape, MLMultiArrayDataType::float32);
    state.lastToken = static_cast<std::int32_t>(config.blankIdx);
    state.absoluteFrameBase = absoluteFrameBase;
    return state;
}

// --- Stream lifecycle ---

void StreamingNemotronAsrManager::reset() {
    std::lock_guard lock(operationMutex_);
    resetLocked();
}

// Empties the audio and results, then builds a new stream state for the loaded geometry. The
// buffer and results locks are taken one after the other, never nested. The models stay loaded. A
// failure to build the state is logged and not thrown, which leaves state_ empty.
void StreamingNemotronAsrManager::resetLocked() {
    {
        std::lock_guard buffer(bufferMutex_);
        audioBuffer_.clear();
    }
    {
        std::lock_guard results(resultsMutex_);
        accumulatedTokenIds_.clear();
        accumulatedTokenTimings_.clear();
        lastFinishTokenTimings_.clear();
        transcript_.clear();
        processedChunks_ = 0;
        absoluteFrameBase_ = 0;
    }
    sessionFailed_ = false;
    try {
        // setConfig stores values unchecked, so the range is tested again here: the cast in
        // freshState would turn 4294967296 into token 0 without notice.
        if (config_.blankIdx < std::numeric_limits<std::int32_t>::min() || config_.blankIdx > std::numeric_limits<std::int32_t>::max())
            throw ASRError::processingFailed("Invalid blank id " + std::to_string(config_.blankIdx));
        // The base of 0 matches the absoluteFrameBase_ cleared above; the two must agree for frame
        // positions to start over.
        state_ = freshState(config_, 0);
    } catch (const std::exception& error) {
        // Without a fresh state the next stream would start from this one's caches.
        state_.reset();
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
}

void StreamingNemotronAsrManager::cleanup() noexcept {
    std::lock_guard lock(operationMutex_);
    // Clearing the stream first also makes a fresh state, which is dropped again below with the
    // models. The geometry and the model configuration survive, so a later load can still use
    // them.
    resetLocked();
    melExtractor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    decoderJoint_.reset();
    state_.reset();
    {
        // Readers of the transcript hold only resultsMutex_, so the tokenizer must be released
        // under it.
        std::lock_guard results(resultsMutex_);
        tokenizer_.reset();
    }
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

// --- Results ---

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
    // Takes only the results lock, so a caller can read the text while a download holds
    // operationMutex_. After cleanup() there is no tokenizer and the text is empty.
    std::lock_guard results(resultsMutex_);
    return tokenizer_ ? transcript_.text() : std::string();
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
    // The timings are copied under the lock, so the caller's list does not change as the stream
    // goes on.
    std::lock_guard results(resultsMutex_);
    return accumulatedTokenTimings_;
}

std::vector<TokenTiming> StreamingNemotronAsrManager::lastFinishTokenTimings() const {
    std::lock_guard results(resultsMutex_);
    return lastFinishTokenTimings_;
}

int StreamingNemotronAsrManager::processedChunks() const {
    std::lock_guard results(resultsMutex_);
    return processedChunks_;
}

std::int64_t StreamingNemotronAsrManager::absoluteFrameBase() const {
    std::lock_guard results(resultsMutex_);
    return absoluteFrameBase_;
}

void StreamingNemotronAsrManager::setPartialCallback(TranscriptCallback callback) {
    // The callback changes under the operation lock, so the call waits for a running load to end.
    std::lock_guard lock(operationMutex_);
    partialCallback_ = std::move(callback);
}

} // namespace kelvane
