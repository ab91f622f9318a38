/*
 * Turns audio into text with a model set that can be replaced or dropped while work is running.
 * Methods take a shared snapshot of the set under the mutex and then use it unlocked. Buffers and
 * files are resampled and passed to the overload for samples, except files above the streaming
 * threshold, which are read from disk and decoded in chunks. Long inputs run inside a progress
 * session that ends in success or failure with the transcription. Text, timings and confidences
 * are worked out by TokenProcessing with this manager's vocabulary and settings.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/Shared/ASRConstants.h"
#include "speech/Shared/AudioFile.h"
#include "speech/Shared/AudioSourceFactory.h"
#include "speech/Shared/MLArrayCache.h"
#include "platform/dispatch/WorkerPool.h"

#include <cmath>
#include <limits>

namespace kelvane {

// The manager has to be owned by a shared_ptr, because progressHandler calls weak_from_this, which
// gives an empty pointer for an object that isn't.
std::shared_ptr<AsrManager> AsrManager::create(ASRConfig config, std::optional<AsrModels> models) {
    return std::make_shared<AsrManager>(Passkey{}, std::move(config), std::move(models));
}

// The converter reads config_ and not the parameter, which has been moved from by then, so config_
// must be initialised first. A rate of zero or less falls back to 16000 for the converter only;
// config_ keeps the bad value for checkSampleRate to report.
AsrManager::AsrManager(Passkey, ASRConfig config, std::optional<AsrModels> models)
    : config_(std::move(config)), audioConverter_(static_cast<double>(config_.sampleRate() > 0 ? config_.sampleRate() : 16000)) {
    if (models) models_ = std::make_shared<const AsrModels>(std::move(*models));
    // Nobody waits for these: the shapes every single window needs, and the session a
    // caller may subscribe to.
    tolvek::dispatch::WorkerPool::shared().async([] {
        sharedMLArrayCache().prewarm({{{1, ASRConstants::maxModelSamples}, MLMultiArrayDataType::float32},
                                      {{1}, MLMultiArrayDataType::int32},
                                      {{2, 1, TdtDecoderState::hiddenSize}, MLMultiArrayDataType::float32}});
    });
    progressEmitter_.ensureSession();
}

// The returned pointer keeps the set alive after loadModels or cleanup replaces it. Code that
// needs several members should take one snapshot, as two calls may see different sets.
std::shared_ptr<const AsrModels> AsrManager::snapshot() const {
    std::lock_guard lock(mutex_);
    return models_;
}

std::optional<AsrModels> AsrManager::asrModels() const {
    const auto models = snapshot();
    if (!models) return std::nullopt;
    return *models;
}

// The member pointer picks which network to read, so the four accessors share one snapshot and
// null check. The result is null without models.
std::shared_ptr<tolvek::ml::MLModel> AsrManager::model(std::shared_ptr<tolvek::ml::MLModel> AsrModels::*member) const {
    const auto models = snapshot();
    return models ? (*models).*member : nullptr;
}

std::shared_ptr<tolvek::ml::MLModel> AsrManager::preprocessorModel() const { return model(&AsrModels::preprocessor); }
std::shared_ptr<tolvek::ml::MLModel> AsrManager::encoderModel() const { return model(&AsrModels::encoder); }
std::shared_ptr<tolvek::ml::MLModel> AsrManager::decoderModel() const { return model(&AsrModels::decoder); }
std::shared_ptr<tolvek::ml::MLModel> AsrManager::jointModel() const { return model(&AsrModels::joint); }

// Without models a shared empty vocabulary stands in, so the token methods below can dereference
// the result before loading.
std::shared_ptr<const TokenVocabulary> AsrManager::vocabulary() const {
    static const auto empty = std::make_shared<const TokenVocabulary>();
    const auto models = snapshot();
    return models ? models->vocabulary : empty;
}

std::optional<AsrModelVersion> AsrManager::modelVersion() const {
    const auto models = snapshot();
    if (!models) return std::nullopt;
    return models->version;
}

// Without models the version is empty, compares unequal and gives 2. Decoder states are sized by
// this count, so ask for it once the models are loaded.
int AsrManager::decoderLayerCount() const { return modelVersion() == AsrModelVersion::tdtCtc110m ? 1 : 2; }

bool AsrManager::isAvailable() const {
    const auto models = snapshot();
    if (!models || !models->decoder || !models->joint) return false;
    // This version needs no separate encoder, so only its preprocessor is checked; the others need
    // both.
    if (models->version == AsrModelVersion::tdtCtc110m) return models->preprocessor != nullptr;
    return models->preprocessor && models->encoder;
}

void AsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading AsrManager with provided models");
    {
        std::lock_guard lock(mutex_);
        models_ = std::make_shared<const AsrModels>(models);
    }
    logger_.info("AsrManager loaded successfully with provided models");
}

// The clone shares the loaded networks through their pointers but has its own mutex, converter and
// progress sessions. Null means that there were no models to share.
std::shared_ptr<AsrManager> AsrManager::makeWorkerClone() const {
    const auto models = snapshot();
    if (!models) return nullptr;
    return create(config_, *models);
}

std::shared_ptr<ProgressStream> AsrManager::transcriptionProgressStream() { return progressEmitter_.ensureSession(); }

// Only the array cache is emptied, on a worker; the models stay loaded. The cache is shared, so
// other managers lose their cached arrays too.
void AsrManager::reset() {
    tolvek::dispatch::WorkerPool::shared().async([] { sharedMLArrayCache().clear(); });
}

// Drops this manager's reference only: work that holds a snapshot can finish with it. Afterwards
// isAvailable is false until loadModels is called again.
void AsrManager::cleanup() {
    {
        std::lock_guard lock(mutex_);
        models_.reset();
    }
    tolvek::dispatch::WorkerPool::shared().async([] { sharedMLArrayCache().clear(); });
    logger_.info("AsrManager resources cleaned up");
}

std::function<void(double)> AsrManager::progressHandler() {
    // Holds the manager weakly: a chunked transcription does not keep a released manager alive.
    std::weak_ptr<AsrManager> weak = weak_from_this();
    return [weak](double progress) {
        // Locking keeps the manager alive while it reports; once it has been released, progress is
        // dropped silently.
        if (const auto manager = weak.lock()) manager->progressEmitter_.report(progress);
    };
}

ASRResult AsrManager::transcribeTracked(std::int64_t sampleCount, const std::function<ASRResult()>& run) {
    // An input of exactly maxModelSamples is not tracked; one sample more opens a session. The
    // same flag guards the end calls, so a short input doesn't finish or fail a session that it
    // didn't open.
    const bool tracked = sampleCount > ASRConstants::maxModelSamples;
    if (tracked) progressEmitter_.ensureSession();
    try {
        ASRResult result = run();
        if (tracked) progressEmitter_.finishSession();
        return result;
    } catch (...) {
        if (tracked) progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

void AsrManager::checkSampleRate() const {
    if (config_.sampleRate() <= 0)
        throw ASRError::processingFailed("Invalid sample rate: " + std::to_string(config_.sampleRate()) + " Hz");
}

ASRResult AsrManager::transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState, std::optional<Language> language) {
    // Capturing by reference is fine here because transcribeTracked runs the function before it
    // returns.
    return transcribeTracked(static_cast<std::int64_t>(samples.size()),
                             [&] { return transcribeWithState(samples, decoderState, language); });
}

ASRResult AsrManager::transcribe(const AudioPCMBuffer& buffer, TdtDecoderState& decoderState, std::optional<Language> language) {
    return transcribe(audioConverter_.resampleBuffer(buffer), decoderState, language);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState, std::optional<Language> language) {
    if (config_.streamingEnabled()) {
        checkSampleRate();
        std::int64_t estimate = 0;
        {
            AudioFile audio(file.string());
            const double rate = audio.processingFormat().sampleRate;
            // Estimates the length after resampling without decoding the file: 320,000 frames at
            // 32,000 Hz with a target of 16,000 Hz give 160,000 samples. Rounding up counts a
            // partial last sample.
            const double samples = std::ceil(config_.sampleRate() / rate * static_cast<double>(audio.length()));
            // A file that claims no sample rate (or an absurd length) is refused, not divided by.
            if (!(rate > 0) || !std::isfinite(samples) || samples >= 9.2e18)
                throw ASRError::processingFailed("Audio file has an invalid sample rate or length: " + file.string());
            // The bound above lies just under the largest 64-bit integer, about 9.22e18, so this
            // conversion cannot overflow. Writing the rate test as a negation also rejects NaN.
            estimate = static_cast<std::int64_t>(samples);
        }
        // An estimate equal to the threshold is still read into memory; only a larger one goes to
        // disk.
        if (config_.streamingThreshold() < estimate) return transcribeDiskBacked(file, decoderState, language);
    }
    return transcribe(audioConverter_.resampleAudioFile(file.string()), decoderState, language);
}

// The chunk processor is not given the caller's decoder state, so this path leaves that state
// unchanged.
ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState& /*decoderState*/,
                                           std::optional<Language> language) {
    if (!isAvailable()) throw ASRError::notInitialized();
    checkSampleRate();
    // Taken before the source is made, so the time handed to the processor includes preparing the
    // audio.
    const auto startTime = std::chrono::steady_clock::now();
    auto [source, seconds] = AudioSourceFactory().makeDiskBackedSource(file.string(), config_.sampleRate());
    (void)seconds;
    auto shared = std::make_shared<DiskBackedAudioSampleSource>(std::move(source));
    const std::int64_t n = shared->sampleCount();
    // Audio that is too short is refused before a progress session opens, and the source is
    // cleaned up first because this check lies outside the try block.
    if (n < ASRConstants::minimumRequiredSamples(config_.sampleRate())) {
        shared->cleanup();
        throw ASRError::invalidAudioData();
    }
    try {
        // On failure transcribeTracked fails the progress session first; the exception then
        // reaches the handler below, which cleans up the source and passes it on.
        ASRResult result = transcribeTracked(n, [&] {
            const ChunkProcessor processor(shared);
            return processor.process(*this, startTime, progressHandler(), language);
        });
        shared->cleanup();
        return result;
    } catch (...) {
        shared->cleanup();
        throw;
    }
}

std::string AsrManager::convertTokensToText(const std::vector<int>& ids) const {
    // The temporary vocabulary pointer lives until the call returns, so a cleanup on another
    // thread cannot free it during the conversion.
    return TokenProcessing::convertTokensToText(*vocabulary(), ids);
}

// Times count from wherever the timestamps do: the sliding-window recognizer passes stream frames
// for its results and window frames for boosting. It leaves the durations empty.
std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& ids, const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& tokenDurations) const {
    return TokenProcessing::createTokenTimings(*vocabulary(), ids, timestamps, confidences, tokenDurations);
}

// The caller judges emptiness from the text and not the token count, as tokens can decode to blank
// text.
float AsrManager::calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const {
    return TokenProcessing::calculateConfidence(tokenCount, isEmpty, tokenConfidences, logger_);
}

TokenProcessing::DeduplicationResult AsrManager::removeDuplicateTokenSequence(
    const std::vector<int>& previous, const std::vector<int>& current, int maxOverlap,
    const std::optional<std::vector<int>>& previousTimestamps, const std::optional<std::vector<int>>& currentTimestamps,
    int frameTolerance) const {
    // The boundary search width comes from this manager's configuration; the overlap limit and
    // frame tolerance are the caller's.
    return TokenProcessing::removeDuplicateTokenSequence(previous, current, maxOverlap, previousTimestamps, currentTimestamps,
                                                         frameTolerance, config_.tdtConfig().boundarySearchFrames(), logger_);
}

} // namespace kelvane
