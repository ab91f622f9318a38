/*
 * Manages the models, stream state and results of the end-of-utterance recognizer. Every way of
 * loading ends in installLocked, which swaps in a complete set; reset clears the stream but keeps
 * the models, and cleanup releases those as well. Methods ending in Locked expect operationMutex_
 * to be held. bufferMutex_ and resultsMutex_ are taken inside it for short spans and not together,
 * so the result getters, which take resultsMutex_ alone, need not wait for a long load.
 */
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/EncoderCacheManager.h"
#include "speech/ASR/Parakeet/Streaming/StreamingAsrUtils.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/Download/Repo.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLModel;
using tolvek::ml::MLModelConfiguration;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

const std::string familyFolder = "parakeet-eou-streaming";

// Without a default label the compiler can point out a variant added later; ms1280 leaves the
// switch for the final return.
Repo repositoryOf(StreamingChunkSize chunkSize) {
    switch (chunkSize) {
    case StreamingChunkSize::ms160: return Repo::parakeetEou160;
    case StreamingChunkSize::ms320: return Repo::parakeetEou320;
    case StreamingChunkSize::ms1280: break;
    }
    return Repo::parakeetEou1280;
}

// Writes `text` to a new private file beside `path` and renames it into place; on any
// failure the new file is removed again.
void writePrivately(const fs::path& path, const std::string& text) {
    // A bare file name has an empty parent, which means the current folder. The new file must
    // share the target's folder because rename cannot cross file systems.
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkstemp writes the name it chose back into `pattern`, so the path is taken from it only
    // afterwards.
    int fd = ::mkstemp(pattern.data()); // O_EXCL, mode 0600
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file beside " + path.string());
    const fs::path temporary = pattern;
    // Always throws. The error arrives by value, so closing and removing cannot overwrite the
    // errno being reported, and a zero becomes EIO.
    const auto fail = [&](int error) {
        if (fd >= 0) ::close(fd);
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw std::system_error(error ? error : EIO, std::generic_category(), "cannot write " + path.string());
    };
    // write may take only part of the data, so the loop carries on from what was accepted and
    // retries after a signal.
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(errno);
        written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (::fsync(fd) != 0) fail(errno);
    const int closed = ::close(fd);
    // Cleared before the result is tested, so that `fail` does not close the descriptor a second
    // time.
    fd = -1;
    if (closed != 0) fail(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno);
}

} // namespace

// Only stores the settings; nothing is loaded until one of the load methods runs.
StreamingEouAsrManager::StreamingEouAsrManager(MLModelConfiguration configuration, StreamingChunkSize chunkSize, int eouDebounceMs,
                                               bool debugFeatures)
    : chunkSize_(chunkSize), debugFeatures_(debugFeatures), eouDebounceMs_(eouDebounceMs), configuration_(std::move(configuration)) {
    logger_.info("Initialized with chunk size: " + std::to_string(chunkSize_.durationMs()) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

// Shows the real chunk length, so the ms320 variant reads "630ms".
std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(chunkSize_.durationMs()) + "ms)";
}

MLModelConfiguration StreamingEouAsrManager::configuration() const {
    std::lock_guard lock(operationMutex_);
    return configuration_;
}

// Read by the next load from files; models already loaded are not touched.
void StreamingEouAsrManager::setConfiguration(MLModelConfiguration configuration) {
    std::lock_guard lock(operationMutex_);
    configuration_ = std::move(configuration);
}

// --- Loading ---

void StreamingEouAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt); }

void StreamingEouAsrManager::loadModels(const std::optional<fs::path>& to, const std::optional<MLModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progressHandler) {
    // Held through download and load, so a reset or cleanup from another thread waits until they
    // end.
    std::lock_guard lock(operationMutex_);
    // Replaces the stored configuration for later loads too, even if this one fails.
    if (configuration) configuration_ = *configuration;
    const fs::path base = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory() / familyFolder;
    const Repo repo = repositoryOf(chunkSize_);
    // The callback uses the Locked variant because this method already holds operationMutex_.
    StreamingAsrUtils::loadWithRecovery(repo, base, ModelNames::ParakeetEOU::requiredModels(), progressHandler,
                                        [&](const fs::path& folder) { loadModelsFromLocked(folder); });
}

void StreamingEouAsrManager::loadModelsFrom(const fs::path& folder) {
    std::lock_guard lock(operationMutex_);
    loadModelsFromLocked(folder);
}

void StreamingEouAsrManager::loadModels(StreamingEouModels models) {
    std::lock_guard lock(operationMutex_);
    installLocked(std::move(models));
}

void StreamingEouAsrManager::loadModelsFromLocked(const fs::path& folder) {
    logger_.info("Loading CoreML models from " + folder.string() + "...");
    // Gathers everything in a local set first, so a model that fails to load leaves the installed
    // ones in use.
    StreamingEouModels models;
    models.streamingEncoder = MLModel::load(folder / ModelNames::ParakeetEOU::encoderFile, configuration_);
    models.decoder = MLModel::load(folder / ModelNames::ParakeetEOU::decoderFile, configuration_);
    models.joint = MLModel::load(folder / ModelNames::ParakeetEOU::jointFile, configuration_);
    models.tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetEOU::vocab);

    // Only the exact value "1" asks for the fused model. If its file is absent, or cannot be
    // checked, loading goes on with the separate decoder and joint.
    const char* fused = std::getenv(fusedEnvironmentVariable.c_str());
    if (fused && std::string(fused) == "1") {
        const fs::path fusedPath = folder / fusedModelFile;
        std::error_code error;
        if (fs::exists(fusedPath, error)) {
            models.fused = MLModel::load(fusedPath, configuration_);
            logger_.info("KELV_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
        } else {
            logger_.warning("KELV_EOU_FUSED=1 set but " + fusedModelFile + " not found in " + folder.string() +
                            "; using reference decoder+joint path");
        }
    }
    installLocked(std::move(models));
    logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::installLocked(StreamingEouModels models) {
    if (!models.streamingEncoder || !models.decoder || !models.joint)
        throw std::invalid_argument("the end-of-utterance recognizer needs its encoder, decoder and joint models");
    // The zero states and the decoder are built before any member changes, so a failure here keeps
    // the previous set whole. The decoder must also be built before the moves below empty the
    // handles it is given.
    EncoderStates states = zeroEncoderStates();
    auto decoder = std::make_unique<RnntDecoder>(models.decoder, models.joint, models.fused);
    streamingEncoder_ = std::move(models.streamingEncoder);
    decoder_ = std::move(models.decoder);
    joint_ = std::move(models.joint);
    rnntDecoder_ = std::move(decoder);
    encoderStates_ = std::move(states);
    {
        // Tokenizer and transcript change under one lock, so a reader does not see text from the
        // old vocabulary beside the new one.
        std::lock_guard results(resultsMutex_);
        tokenizer_ = std::move(models.tokenizer);
        // The running transcript follows the vocabulary now loaded.
        StreamingAsrUtils::rebuildTranscript(transcript_, tokenizer_.get(), accumulatedTokenIds_);
    }
    std::lock_guard buffer(bufferMutex_);
    // Waiting audio is dropped, but accumulated ids, timestamps and counters stay until a reset.
    audioBuffer_.clear();
}

StreamingEouAsrManager::EncoderStates StreamingEouAsrManager::zeroEncoderStates() const {
    // Only the pre-cache array below depends on the variant: its last dimension is 16 for ms160
    // and ms1280, and 9 for ms320.
    const auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
    return {EncoderCacheManager::createZeroArray({1, 128, chunkSize_.preCacheSize()}, MLMultiArrayDataType::float32), caches.channel,
            caches.time, caches.len};
}

// --- Stream lifecycle ---

void StreamingEouAsrManager::reset() {
    std::lock_guard lock(operationMutex_);
    resetLocked();
}

// Returns the stream to its start while models, configuration and callbacks stay. Also the first
// step of cleanup.
void StreamingEouAsrManager::resetLocked() {
    {
        std::lock_guard buffer(bufferMutex_);
        audioBuffer_.clear();
    }
    {
        std::lock_guard results(resultsMutex_);
        // Tokens, timestamps, counters and the end-of-utterance state are cleared under one lock,
        // so no getter finds them half reset.
        accumulatedTokenIds_.clear();
        accumulatedTokenTimestampsMs_.clear();
        accumulatedRawTokenStrings_.clear();
        accumulatedEouTimestampsMs_.clear();
        transcript_.clear();
        processedChunks_ = 0;
        totalSamplesProcessed_ = 0;
        eou_ = {};
    }
    debugFeatureBuffer_.clear();
    // Empty states mean nothing is loaded, and a reset must not make them appear.
    if (encoderStates_) {
        // Without fresh states the next stream would start from this one's caches; with no
        // states at all it fails as not initialized until a load succeeds.
        try {
            encoderStates_ = zeroEncoderStates();
        } catch (...) {
            encoderStates_.reset();
        }
    }
    if (rnntDecoder_) rnntDecoder_->resetState();
}

// Configuration and callbacks survive, so models can be loaded again afterwards.
void StreamingEouAsrManager::cleanup() noexcept {
    std::lock_guard lock(operationMutex_);
    resetLocked();
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    encoderStates_.reset();
    {
        // The getters read the tokenizer under resultsMutex_, so releasing it needs that lock as
        // well as operationMutex_.
        std::lock_guard results(resultsMutex_);
        tokenizer_.reset();
    }
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

// --- Results ---

std::string StreamingEouAsrManager::getPartialTranscript() const {
    std::lock_guard results(resultsMutex_);
    // Without a tokenizer the answer is empty, whatever the transcript holds.
    return tokenizer_ ? transcript_.text() : std::string();
}

// Hands out a copy. This getter and the next two lock separately, so lists fetched one after
// another may differ in length if the stream moves on in between.
std::vector<std::int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
    std::lock_guard results(resultsMutex_);
    return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
    std::lock_guard results(resultsMutex_);
    return accumulatedRawTokenStrings_;
}

std::vector<std::int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
    std::lock_guard results(resultsMutex_);
    return accumulatedEouTimestampsMs_;
}

bool StreamingEouAsrManager::eouDetected() const {
    std::lock_guard results(resultsMutex_);
    // Once true, it stays so until a reset puts eou_ back to idle.
    return eou_.eouDetected;
}

int StreamingEouAsrManager::processedChunks() const {
    std::lock_guard results(resultsMutex_);
    return processedChunks_;
}

std::int64_t StreamingEouAsrManager::totalSamplesProcessed() const {
    std::lock_guard results(resultsMutex_);
    return totalSamplesProcessed_;
}

// Takes operationMutex_, so a change of callback waits for a running load or reset.
void StreamingEouAsrManager::setEouCallback(TranscriptCallback callback) {
    std::lock_guard lock(operationMutex_);
    eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(TranscriptCallback callback) {
    std::lock_guard lock(operationMutex_);
    partialCallback_ = std::move(callback);
}

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& path) const {
    // resetLocked clears the feature buffer under this same lock, so the array and its count
    // agree. It stays held while the file is written.
    std::lock_guard lock(operationMutex_);
    nlohmann::json json = nlohmann::json::object();
    json["mel_features"] = debugFeatureBuffer_;
    json["count"] = debugFeatureBuffer_.size();
    writePrivately(path, json.dump(2));
    logger_.info("Dumped " + std::to_string(debugFeatureBuffer_.size()) + " features to " + path.string());
}

} // namespace kelvane
