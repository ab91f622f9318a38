/*
 * Transcribes recordings offline by cutting the samples into overlapping windows, running each
 * through mel extraction, the encoder and the RNNT decoder, and merging the token lists into one
 * timeline that is rendered to text. Timings and vocabulary rescoring are worked out on that
 * merged list. In the streaming role, appended audio just collects until finish() transcribes the
 * whole buffer. operationMutex_ serializes loading, configuration and transcription, while
 * bufferMutex_ guards the collected audio and the last transcript; where both are needed,
 * operationMutex_ is taken first. A model set with a tokenizer has to be installed before
 * transcribing, otherwise ASRError::notInitialized is thrown.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedAsrManager.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TokenProcessing.h"
#include "speech/ASR/Parakeet/Streaming/StreamingAsrUtils.h"
#include "speech/ASR/Parakeet/Streaming/TranscriptText.h"
#include "speech/ASR/Parakeet/Unified/UnifiedFeatureProviders.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLModelConfiguration;

namespace {

// The pieces of the tokens that have one, joined and trimmed.
std::string textOf(const std::vector<ChunkToken>& tokens, const Tokenizer& tokenizer) {
    // The views refer to strings reached through the tokenizer, so it has to outlive the render
    // call. Tokens without a piece add nothing to the text.
    std::vector<std::string_view> pieces;
    pieces.reserve(tokens.size());
    for (const auto& token : tokens)
        if (const std::string* piece = tokenizer.pieceIfPresent(token.token)) pieces.emplace_back(*piece);
    return TranscriptText::render(pieces);
}

} // namespace

UnifiedAsrManager::UnifiedAsrManager(std::optional<MLModelConfiguration> configuration, UnifiedConfig config,
                                     UnifiedEncoderPrecision encoderPrecision)
    : config_(config), encoderPrecision_(encoderPrecision), layout_{config},
      mlConfiguration_(configuration
                           ? std::move(*configuration)
                           : MLModelConfigurationUtils::defaultConfiguration(tolvek::ml::MLComputeUnits::cpuAndNeuralEngine)) {}

UnifiedAsrManager::~UnifiedAsrManager() = default;

std::string UnifiedAsrManager::displayName() const { return "Parakeet Unified 0.6B (offline 15s batch)"; }

MLModelConfiguration UnifiedAsrManager::mlConfiguration() const {
    // Waits for a running load or transcription to end, then hands out a copy.
    std::lock_guard lock(operationMutex_);
    return mlConfiguration_;
}

void UnifiedAsrManager::setMlConfiguration(MLModelConfiguration configuration) {
    std::lock_guard lock(operationMutex_);
    // Read by the next load from a folder; models already installed keep the configuration they
    // were loaded with.
    mlConfiguration_ = std::move(configuration);
}

// --- Loading ---

void UnifiedAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt); }

void UnifiedAsrManager::loadModels(const std::optional<fs::path>& to, const std::optional<MLModelConfiguration>& configuration,
                                   const DownloadProgressHandler& progressHandler) {
    std::lock_guard lock(operationMutex_);
    // Stored before fetching, so the new configuration stays in place even when the load below
    // throws.
    if (configuration) mlConfiguration_ = *configuration;
    // The lock is held through the download as well, which is why the callback uses the Locked
    // variant instead of loadModelsFrom().
    UnifiedModelLoading::fetchAndLoad(to, ModelNames::ParakeetUnified::offlineEncoderFile(encoderPrecision_),
                                      encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? "offline-fp16" : "offline", progressHandler,
                                      [&](const fs::path& folder) { loadModelsFromLocked(folder); });
}

void UnifiedAsrManager::loadModelsFrom(const fs::path& folder) {
    std::lock_guard lock(operationMutex_);
    loadModelsFromLocked(folder);
}

void UnifiedAsrManager::loadModels(UnifiedModels models) {
    std::lock_guard lock(operationMutex_);
    installLocked(std::move(models));
}

void UnifiedAsrManager::loadModelsFromLocked(const fs::path& folder) {
    logger_.info("Loading Parakeet Unified offline CoreML models from " + folder.string() + "...");
    // The new set is loaded completely before installLocked() touches a member, so a failing load
    // leaves the previous models usable.
    installLocked(UnifiedModelLoading::load(folder, ModelNames::ParakeetUnified::offlineEncoderFile(encoderPrecision_),
                                            encoderPrecision_, mlConfiguration_, logger_));
    logger_.info("Parakeet Unified offline models loaded (15 s window, 2 s overlap).");
}

void UnifiedAsrManager::installLocked(UnifiedModels models) {
    // A missing tokenizer is accepted here; transcribeLocked() is what refuses to run without one.
    if (!models.encoder || !models.decoder || !models.jointDecision)
        throw std::invalid_argument("the unified recognizer needs its encoder, decoder and joint models");
    // Both helpers are built as locals before the first member is assigned, so an exception from
    // either leaves the installed set whole. The decoder also has to be built before its models
    // are moved out of the argument below. The extractor covers 15 s, which is 240000 samples at
    // 16 kHz.
    UnifiedRnntDecoder decoder(models.decoder, models.jointDecision, config_);
    UnifiedMelExtractor extractor = UnifiedMelExtractor::standard(config_.melFeatures, 15 * config_.sampleRate);
    encoder_ = std::move(models.encoder);
    decoder_ = std::move(models.decoder);
    jointDecision_ = std::move(models.jointDecision);
    tokenizer_ = std::move(models.tokenizer);
    rnntDecoder_.emplace(std::move(decoder));
    melExtractor_.emplace(std::move(extractor));
}

// --- Vocabulary boosting ---

void UnifiedAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                                    std::optional<VocabularyRescorer::Config> config) {
    // Counted now because the vocabulary is moved into the session on the next statement.
    const std::size_t terms = vocabulary.terms().size();
    auto session = std::make_shared<const VocabularyBoostingSession>(
        std::move(vocabulary), ctcModels, config ? std::move(config) : VocabularyBoostingSession::itnDefaultConfig());
    // The lambda shares ownership of the session, which keeps it alive as long as the stored
    // rescoring step and makes the lambda copyable, as std::function requires.
    configureVocabularyBoosting([session](const std::string& text, const std::vector<TokenTiming>& timings,
                                          const std::vector<float>& audio) { return session->rescore(text, timings, audio); },
                                terms);
}

void UnifiedAsrManager::configureVocabularyBoosting(Rescorer rescorer, std::size_t termCount) {
    // An empty function is how transcribeLocked() recognizes that boosting is off, so it cannot be
    // accepted as a step.
    if (!rescorer) throw std::invalid_argument("vocabulary boosting needs a rescoring step");
    std::lock_guard lock(operationMutex_);
    // Replaces an earlier step. reset() and cleanup() leave it in place, so it also applies after
    // the models are loaded again.
    vocabularyBoosting_ = std::move(rescorer);
    logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) + " terms");
}

// --- Transcription ---

std::vector<ChunkToken> UnifiedAsrManager::transcribeWindow(const std::vector<float>& samples, std::int64_t chunkStart,
                                                            std::int64_t chunkEnd) {
    if (!melExtractor_ || !encoder_ || !rnntDecoder_) throw ASRError::notInitialized();
    // Sized to the full window and zero-filled, so a short last chunk is padded with silence. With
    // a window of 240000 samples, the range 208000 to 320000 fills 112000 and leaves 128000 zeros.
    std::vector<float> window(static_cast<std::size_t>(melExtractor_->windowSamples), 0.0f);
    // Checked before the copy, which would otherwise read outside the samples or write past the
    // window.
    if (chunkStart < 0 || chunkEnd < chunkStart || chunkEnd > static_cast<std::int64_t>(samples.size()) ||
        chunkEnd - chunkStart > static_cast<std::int64_t>(window.size()))
        throw ASRError::processingFailed("Offline window out of range");
    std::copy(samples.begin() + chunkStart, samples.begin() + chunkEnd, window.begin());
    // The real sample count goes along with the padded window, so the extractor can tell audio
    // from padding.
    const auto features = melExtractor_->features(window, static_cast<int>(chunkEnd - chunkStart));
    const auto output = encoder_->prediction(UnifiedEncoderFeatureProvider(features.mel, features.length));
    const auto encodedValue = output->featureValue("encoder");
    const auto lengthValue = output->featureValue("encoder_length");
    const auto encoded = encodedValue ? encodedValue->multiArrayValue() : std::nullopt;
    const auto length = lengthValue ? lengthValue->multiArrayValue() : std::nullopt;
    // The element count and the rank are checked here because the code below reads element 0 of
    // the length and dimension 2 of the encoder output.
    if (!encoded || !length || length->count() < 1 || encoded->shape().size() != 3)
        throw ASRError::processingFailed("Unified encoder failed to produce output");
    // Every window starts from blank and zero state.
    rnntDecoder_->reset();
    // Takes the smaller of the frames present in the array and the length the encoder reports: 188
    // frames with a reported length of 88 decode 88. A negative length becomes 0 in the call
    // below.
    const auto validFrames = static_cast<int>(std::min<std::int64_t>(encoded->shape()[2], static_cast<std::int64_t>((*length)[0])));
    // The last argument is the window's start in encoder frames, which places its tokens on the
    // timeline of the whole recording: a start of 204800 at 1280 samples per frame gives 160.
    // Merging and sorting in decodedTokens() compare these timestamps across windows.
    const auto emissions =
        rnntDecoder_->decode(*encoded, 0, std::max(0, validFrames), static_cast<int>(chunkStart / config_.frameSamples));
    std::vector<ChunkToken> tokens;
    tokens.reserve(emissions.size());
    for (const auto& emission : emissions) tokens.push_back({emission.token, emission.frame, emission.prob, 0});
    return tokens;
}

// Decodes the windows in the order the layout gives them and folds each into the result so far. If
// the layout gives no start, the token list stays empty.
std::vector<ChunkToken> UnifiedAsrManager::decodedTokens(const std::vector<float>& samples, const Tokenizer& tokenizer) {
    const ChunkProcessor merger(std::make_shared<const ArrayAudioSampleSource>(samples), 2.0, 1280, 0);
    TokenVocabulary vocabulary;
    // Tokenizer ids are 64-bit while the merger's vocabulary uses int. Ids that do not fit are
    // left out, since narrowing could turn them into another token's id.
    for (const auto& [id, piece] : tokenizer.vocabulary())
        if (id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max())
            vocabulary.emplace(static_cast<int>(id), piece);
    // Both sets depend on the vocabulary alone, so they are worked out once for all windows.
    // Either may be absent, and the merge then gets a null pointer.
    const auto spliceSafe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    const auto caseVariants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);

    std::vector<ChunkToken> accumulated;
    bool first = true;
    const auto total = static_cast<std::int64_t>(samples.size());
    for (const std::int64_t start : layout_.chunkStarts(total)) {
        // The last window ends with the recording, not at the full window length.
        auto tokens = transcribeWindow(samples, start, std::min(total, start + layout_.windowLength()));
        // A flag is used instead of testing for an empty list, because a silent first window also
        // yields no tokens and still counts as the first.
        if (first) {
            accumulated = std::move(tokens);
            first = false;
        } else {
            accumulated =
                merger.mergeChunks(accumulated, tokens, spliceSafe ? &*spliceSafe : nullptr, caseVariants ? &*caseVariants : nullptr);
        }
    }
    // Puts the merged tokens in time order, which tokenTimings() relies on. The sort is stable
    // because an RNNT can emit several tokens on one frame, and those must keep their order to
    // spell the word correctly.
    std::stable_sort(accumulated.begin(), accumulated.end(),
                     [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
    return merger.collapseSeamWordDuplicates(accumulated, vocabulary);
}

// Gives each token with a piece a span of one frame and expects the tokens in time order.
std::vector<TokenTiming> UnifiedAsrManager::tokenTimings(const std::vector<ChunkToken>& tokens, double secondsPerFrame,
                                                         const std::unordered_map<std::int64_t, std::string>& vocabulary,
                                                         std::optional<double> clipDuration) {
    std::vector<TokenTiming> timings;
    for (const auto& token : tokens) {
        const auto piece = vocabulary.find(token.token);
        if (piece == vocabulary.end()) continue;
        const double start = secondsPerFrame * token.timestamp;
        // Cuts the previous span where this one starts, so spans do not overlap. At 0.08 s per
        // frame, two tokens on frame 10 both start at 0.80 s; the first shrinks from 0.80–0.88 to
        // an empty span at 0.80. The max keeps an end from falling before its own start.
        if (!timings.empty() && timings.back().endTime > start) timings.back().endTime = std::max(start, timings.back().startTime);
        timings.push_back(
            {TokenProcessing::normalizedTimingToken(piece->second), token.token, start, start + secondsPerFrame, token.confidence});
    }
    // The last frame can reach past the audio: in a clip of 0.85 s, a token on frame 10 would end
    // at 0.88 s and is cut to 0.85 s.
    if (clipDuration && !timings.empty() && timings.back().endTime > *clipDuration)
        timings.back().endTime = std::max(*clipDuration, timings.back().startTime);
    return timings;
}

// The caller holds operationMutex_. The tokenizer is checked first, so a missing one is reported
// before a window is decoded.
UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeLocked(const std::vector<float>& samples, bool withTimings) {
    if (!tokenizer_) throw ASRError::notInitialized();
    const auto tokens = decodedTokens(samples, *tokenizer_);
    TranscriptionWithTimings result{textOf(tokens, *tokenizer_), {}};
    // With boosting on, the timings are needed even when the caller did not ask for them, because
    // the rescoring step takes them as input.
    if (!withTimings && !vocabularyBoosting_) return result;
    // The cast forces floating-point division; 1280 samples at 16000 Hz give 0.08 s, where
    // integers would give 0.
    result.tokenTimings = tokenTimings(tokens, static_cast<double>(config_.frameSamples) / config_.sampleRate,
                                       tokenizer_->vocabulary(), static_cast<double>(samples.size()) / config_.sampleRate);
    if (vocabularyBoosting_) {
        // No output keeps the recognized text. A rescored text replaces just the text, so the
        // returned timings still describe the tokens as recognized.
        if (const auto output = vocabularyBoosting_(result.text, result.tokenTimings, samples)) result.text = output->text;
    }
    if (!withTimings) result.tokenTimings.clear();
    return result;
}

std::string UnifiedAsrManager::transcribe(const std::vector<float>& samples) {
    std::lock_guard lock(operationMutex_);
    return transcribeLocked(samples, false).text;
}

std::string UnifiedAsrManager::transcribe(const AudioPCMBuffer& buffer) {
    std::vector<float> samples;
    // Conversion runs before the lock is taken; transcribe(samples) then takes it itself.
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, samples);
    return transcribe(samples);
}

UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeWithTimings(const std::vector<float>& samples) {
    std::lock_guard lock(operationMutex_);
    return transcribeLocked(samples, true);
}

// --- Streaming role ---

void UnifiedAsrManager::appendAudio(const AudioPCMBuffer& buffer) {
    // Converted into a local first, so a failing conversion leaves the buffer as it was and
    // bufferMutex_ is held just for the insertion.
    std::vector<float> converted;
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, converted);
    std::lock_guard lock(bufferMutex_);
    bufferedSamples_.insert(bufferedSamples_.end(), converted.begin(), converted.end());
}

std::string UnifiedAsrManager::finish() {
    std::lock_guard lock(operationMutex_);
    std::vector<float> samples;
    {
        std::lock_guard buffer(bufferMutex_);
        // Copied, not moved out: if the transcription throws, the audio is still buffered and
        // finish() can be called again. The buffer lock is released right after, so appendAudio()
        // need not wait for the transcription.
        samples = bufferedSamples_;
    }
    std::string text = transcribeLocked(samples, false).text;
    {
        std::lock_guard buffer(bufferMutex_);
        // Audio appended while the transcription ran stays for the next finish().
        bufferedSamples_.erase(bufferedSamples_.begin(), bufferedSamples_.begin() + static_cast<std::ptrdiff_t>(samples.size()));
        lastTranscript_ = text;
    }
    // Runs with operationMutex_ held and bufferMutex_ released, so getPartialTranscript() called
    // from the callback already returns this text. Other operations wait until the callback
    // returns.
    if (partialCallback_) partialCallback_(text);
    return text;
}

void UnifiedAsrManager::reset() {
    std::lock_guard lock(operationMutex_);
    resetLocked();
}

// The caller holds operationMutex_. Models, tokenizer, rescoring step and callback stay.
void UnifiedAsrManager::resetLocked() {
    {
        std::lock_guard buffer(bufferMutex_);
        bufferedSamples_.clear();
        lastTranscript_.clear();
    }
    // Before the first load and after cleanup() there is no decoder to reset.
    if (rnntDecoder_) rnntDecoder_->reset();
}

void UnifiedAsrManager::cleanup() noexcept {
    std::lock_guard lock(operationMutex_);
    // An exception leaving this noexcept function would end the program, so a failing reset is
    // swallowed and the release goes on.
    try {
        resetLocked();
    } catch (...) {
        // Released below all the same.
    }
    // From here until the next load, transcribing throws ASRError::notInitialized. The
    // configuration, rescoring step and callback are kept.
    encoder_.reset();
    decoder_.reset();
    jointDecision_.reset();
    rnntDecoder_.reset();
    melExtractor_.reset();
    tokenizer_.reset();
    logger_.info("UnifiedAsrManager resources cleaned up");
}

std::string UnifiedAsrManager::getPartialTranscript() const {
    // Takes the buffer lock alone, so it does not wait for a running transcription. The text is
    // that of the last successful finish(), or empty after a reset; transcribe() does not change
    // it.
    std::lock_guard buffer(bufferMutex_);
    return lastTranscript_;
}

void UnifiedAsrManager::setPartialTranscriptCallback(TranscriptCallback callback) {
    // Waits for a running operation, so the callback is not swapped while finish() may be calling
    // it.
    std::lock_guard lock(operationMutex_);
    partialCallback_ = std::move(callback);
}

} // namespace kelvane
