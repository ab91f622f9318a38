/*
 * Turns incoming audio into a growing transcript: appendAudio queues converted samples,
 * processBufferedAudio runs the windows that are ready through mel extraction, encoder and RNNT
 * decoder, and finish runs the rest and returns the text. Models must be loaded before either
 * processing call. A window's results are staged on copies and committed afterwards, so a failing
 * window leaves the stream position and transcript unchanged. With boosting on, decoded tokens
 * pass through a rescorer in segments before their text is settled. operationMutex_ serializes
 * loading, processing and reset; bufferMutex_ guards audio and resultsMutex_ guards results, taken
 * in that order when nested.
 */
#include "speech/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TokenProcessing.h"
#include "speech/ASR/Parakeet/Streaming/StreamingAsrUtils.h"
#include "speech/ASR/Parakeet/Streaming/TranscriptText.h"
#include "speech/ASR/Parakeet/Unified/UnifiedFeatureProviders.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLModelConfiguration;
using tolvek::ml::MLMultiArray;

namespace {

std::string renderedTranscript(std::string_view text) { return TranscriptText::render(std::array<std::string_view, 1>{text}); }

// A token starting before the last one ends cuts that one short, but never before its start.
void appendTiming(std::vector<TokenTiming>& timings, TokenTiming timing) {
    // With a last token at 1.00 to 1.08 s, a new one starting at 1.04 cuts it to 1.04. One
    // starting at 0.96 would leave it empty at 1.00, not ending before it starts.
    if (!timings.empty() && timings.back().endTime > timing.startTime)
        timings.back().endTime = std::max(timing.startTime, timings.back().startTime);
    timings.push_back(std::move(timing));
}

// Room for `needed` elements, growing geometrically so a long stream's lists are not copied
// at every window.
template <class Container>
void reserveFor(Container& container, std::size_t needed) {
    // With capacity 100, a need of 110 reserves 200, while a need of 500 reserves exactly 500.
    if (container.capacity() < needed) container.reserve(std::max(needed, 2 * container.capacity()));
}

// The tokens are joined untrimmed, because their leading spaces mark the word borders; trimming is
// left to renderedTranscript.
std::string joinedPieces(const std::vector<TokenTiming>& timings, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += timings[i].token;
    return text;
}

} // namespace

// Everything one window changes, prepared on copies.
struct StreamingUnifiedAsrManager::StagedWindow {
    UnifiedStreamingWindower windower;
    std::optional<UnifiedRnntDecoder::State> decoderState; // only when the decoder ran
    std::vector<TokenTiming> timings;
    // Set when the decoder returned tokens, even if the vocabulary had a piece for none of them.
    bool emitted = false;
};

StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::optional<MLModelConfiguration> configuration, UnifiedConfig config,
                                                       UnifiedEncoderPrecision encoderPrecision)
    : config_(config), encoderPrecision_(encoderPrecision),
      mlConfiguration_(configuration
                           ? std::move(*configuration)
                           : MLModelConfigurationUtils::defaultConfiguration(tolvek::ml::MLComputeUnits::cpuAndNeuralEngine)),
      windower_(config) {}

StreamingUnifiedAsrManager::~StreamingUnifiedAsrManager() = default;

std::string StreamingUnifiedAsrManager::displayName() const {
    return "Parakeet Unified 0.6B (" + std::to_string(config_.latencyMs()) + "ms)";
}

MLModelConfiguration StreamingUnifiedAsrManager::mlConfiguration() const {
    std::lock_guard lock(operationMutex_);
    return mlConfiguration_;
}

void StreamingUnifiedAsrManager::setMlConfiguration(MLModelConfiguration configuration) {
    std::lock_guard lock(operationMutex_);
    // Read by the next load from a folder; models already installed are not touched.
    mlConfiguration_ = std::move(configuration);
}

// --- Loading ---

void StreamingUnifiedAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt); }

void StreamingUnifiedAsrManager::loadModels(const std::optional<fs::path>& to,
                                            const std::optional<MLModelConfiguration>& configuration,
                                            const DownloadProgressHandler& progressHandler) {
    std::lock_guard lock(operationMutex_);
    // The given configuration replaces the stored one for later loads as well, and stays stored if
    // this load fails.
    if (configuration) mlConfiguration_ = *configuration;
    UnifiedModelLoading::fetchAndLoad(
        to, ModelNames::ParakeetUnified::streamingEncoderFile(encoderPrecision_, config_.contextSuffix()),
        encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? std::optional<std::string>("fp16") : std::nullopt, progressHandler,
        [&](const fs::path& folder) { loadModelsFromLocked(folder); });
}

void StreamingUnifiedAsrManager::loadModelsFrom(const fs::path& folder) {
    std::lock_guard lock(operationMutex_);
    loadModelsFromLocked(folder);
}

void StreamingUnifiedAsrManager::loadModels(UnifiedModels models) {
    std::lock_guard lock(operationMutex_);
    installLocked(std::move(models));
}

void StreamingUnifiedAsrManager::loadModelsFromLocked(const fs::path& folder) {
    logger_.info("Loading Parakeet Unified CoreML models from " + folder.string() + "...");
    installLocked(UnifiedModelLoading::load(
        folder, ModelNames::ParakeetUnified::streamingEncoderFile(encoderPrecision_, config_.contextSuffix()), encoderPrecision_,
        mlConfiguration_, logger_));
    logger_.info("Parakeet Unified models loaded (latency " + std::to_string(config_.latencyMs()) + "ms).");
}

void StreamingUnifiedAsrManager::installLocked(UnifiedModels models) {
    // The tokenizer may be missing: processBufferedAudio runs without one, but finish refuses with
    // notInitialized.
    if (!models.encoder || !models.decoder || !models.jointDecision)
        throw std::invalid_argument("the unified recognizer needs its encoder, decoder and joint models");
    // Everything that can fail is made before anything is replaced.
    UnifiedRnntDecoder decoder(models.decoder, models.jointDecision, config_);
    UnifiedMelExtractor extractor = UnifiedMelExtractor::standard(config_.melFeatures, config_.windowSamples());
    // The new RNNT decoder was built from these model pointers above, so they may be moved out
    // only from here on.
    encoder_ = std::move(models.encoder);
    decoder_ = std::move(models.decoder);
    jointDecision_ = std::move(models.jointDecision);
    rnntDecoder_.emplace(std::move(decoder));
    melExtractor_.emplace(std::move(extractor));
    // The tokenizer is swapped under resultsMutex_ because processWindow and requireLoaded read it
    // under that lock.
    std::lock_guard results(resultsMutex_);
    tokenizer_ = std::move(models.tokenizer);
}

// --- Audio ---

void StreamingUnifiedAsrManager::appendAudio(const AudioPCMBuffer& buffer) {
    // Conversion happens before the lock is taken, so resampling does not hold up a window that is
    // reading the buffer, and a conversion error leaves both buffers unchanged.
    std::vector<float> converted;
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, converted);
    std::lock_guard lock(bufferMutex_);
    // Room in both buffers is made before either grows. If the second reservation fails, neither
    // buffer has received the new samples, so their positions in the stream still agree.
    reserveFor(samples_, samples_.size() + converted.size());
    if (vocabAudioActive_) reserveFor(vocabAudio_, vocabAudio_.size() + converted.size());
    samples_.insert(samples_.end(), converted.begin(), converted.end());
    if (vocabAudioActive_) vocabAudio_.insert(vocabAudio_.end(), converted.begin(), converted.end());
}

void StreamingUnifiedAsrManager::requireLoaded(bool needsTokenizer) const {
    if (!melExtractor_ || !encoder_ || !decoder_ || !jointDecision_ || !rnntDecoder_) throw ASRError::notInitialized();
    if (needsTokenizer) {
        std::lock_guard results(resultsMutex_);
        if (!tokenizer_) throw ASRError::notInitialized();
    }
}

void StreamingUnifiedAsrManager::processBufferedAudio() {
    std::lock_guard lock(operationMutex_);
    requireLoaded(false);
    runWindowsLocked(false);
    // Rescoring comes after the windows, so it sees the tokens they have just added to
    // vocabTimings_.
    maybeRescoreSegment(false);
}

std::string StreamingUnifiedAsrManager::finish() {
    std::lock_guard lock(operationMutex_);
    requireLoaded(true);
    runWindowsLocked(true);
    // The forced pass rescores what is left, including the last word. Nothing is cleared
    // afterwards: the transcript stays readable, and a new stream needs reset() first.
    maybeRescoreSegment(true);
    std::lock_guard results(resultsMutex_);
    return currentTranscriptLocked();
}

void StreamingUnifiedAsrManager::runWindowsLocked(bool isFinal) {
    for (;;) {
        // Read again on each pass, so audio appended while a window was running is counted too.
        std::int64_t total = 0;
        {
            std::lock_guard buffer(bufferMutex_);
            // Positions count from the start of the stream, not of the buffer: with 32000 samples
            // trimmed away and 16000 held, the total is 48000.
            total = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
        }
        // nextWindow works on a copy, and windower_ moves only in commit. If processWindow throws,
        // the same window is planned again on the next call.
        UnifiedStreamingWindower next = windower_;
        const auto plan = next.nextWindow(total, isFinal);
        if (!plan) return;
        StagedWindow window = processWindow(*plan, next);
        commit(window);
        // Must follow commit, since the trimming point comes from the windower_ that commit
        // stores.
        trimBuffer();
        if (window.emitted) notify();
    }
}

StreamingUnifiedAsrManager::StagedWindow StreamingUnifiedAsrManager::processWindow(const WindowPlan& plan,
                                                                                   UnifiedStreamingWindower windower) const {
    if (!melExtractor_ || !encoder_) throw ASRError::notInitialized();
    const std::size_t windowSamples = static_cast<std::size_t>(config_.windowSamples());
    // The window always has its full size; a shorter stretch of audio leaves zeros at the end, and
    // validCount tells the extractor how much is real.
    std::vector<float> window(windowSamples, 0.0f);
    std::int64_t validCount = 0;
    {
        std::lock_guard buffer(bufferMutex_);
        // Stream positions become buffer indices: a start of 40000 with samplesGlobalStart_ at
        // 32000 is index 8000.
        const std::int64_t localStart = plan.startSample - samplesGlobalStart_;
        const std::int64_t localEnd = plan.endSample - samplesGlobalStart_;
        if (localStart < 0 || localEnd > static_cast<std::int64_t>(samples_.size()) || localEnd < localStart ||
            localEnd - localStart > static_cast<std::int64_t>(windowSamples))
            throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
        std::copy(samples_.begin() + localStart, samples_.begin() + localEnd, window.begin());
        validCount = localEnd - localStart;
    }
    // The samples have been copied, so the models run without bufferMutex_ and appendAudio can go
    // on meanwhile.
    const auto features = melExtractor_->features(window, static_cast<int>(validCount));
    const auto output = encoder_->prediction(UnifiedEncoderFeatureProvider(features.mel, features.length));
    const auto encodedValue = output->featureValue("encoder");
    const auto lengthValue = output->featureValue("encoder_length");
    const auto encoded = encodedValue ? encodedValue->multiArrayValue() : std::nullopt;
    const auto length = lengthValue ? lengthValue->multiArrayValue() : std::nullopt;
    if (!encoded || !length || length->count() < 1 || encoded->shape().size() != 3)
        throw ASRError::processingFailed("Unified encoder failed to produce output");

    // The right-context frames only give the encoder its look-ahead and are not decoded in this
    // window. With room for 100 frames, a reported length of 90 and 13 frames of right context, 77
    // are left to decode.
    const std::int64_t validFrames =
        std::min<std::int64_t>(encoded->shape()[2], static_cast<std::int64_t>((*length)[0])) - plan.rightContextFrames;
    StagedWindow staged{windower, std::nullopt, {}, false};
    // Windows overlap, so frames decoded earlier are skipped. With 120 frames decoded and a window
    // starting at frame 80, decoding begins at local frame 40; with 77 valid frames it covers 40
    // to 76, and decodedFrames becomes 157.
    const std::int64_t from = windower.decodedFrames - plan.startFrame;
    // When there is nothing to decode the staged result has no decoder state, yet committing it
    // still stores the windower's advance.
    if (from < 0 || from >= validFrames) return staged;
    staged.windower.decodedFrames = plan.startFrame + validFrames;

    // Decoding works on a copy of the state. The decoder's own state changes in commit, so an
    // error after this point does not lose or repeat tokens.
    UnifiedRnntDecoder::State state = rnntDecoder_->state();
    const auto emissions = rnntDecoder_->decode(*encoded, static_cast<int>(from), static_cast<int>(validFrames),
                                                static_cast<int>(plan.startFrame), state);
    staged.decoderState = std::move(state);
    staged.emitted = !emissions.empty();

    // The shared pointer keeps this tokenizer alive through the loop without holding
    // resultsMutex_.
    std::shared_ptr<const Tokenizer> tokenizer;
    {
        std::lock_guard results(resultsMutex_);
        tokenizer = tokenizer_;
    }
    const double frameSeconds = static_cast<double>(config_.frameSamples) / config_.sampleRate;
    for (const auto& emission : emissions) {
        const std::string* piece = tokenizer ? tokenizer->pieceIfPresent(emission.token) : nullptr;
        // A token without a piece adds neither text nor timing, although the decoder state has
        // already moved past it.
        if (!piece) continue;
        // With 1280 samples per frame at 16000 Hz a frame lasts 0.08 s, so a token at frame 25
        // starts at 2.0 s.
        const double start = static_cast<double>(emission.frame) * config_.frameSamples / config_.sampleRate;
        appendTiming(staged.timings, TokenTiming{TokenProcessing::normalizedTimingToken(*piece), emission.token, start,
                                                 start + frameSeconds, emission.prob});
    }
    return staged;
}

void StreamingUnifiedAsrManager::commit(StagedWindow& window) {
    {
        std::lock_guard results(resultsMutex_);
        // Every allocation comes first, so nothing below can fail halfway through.
        reserveFor(pendingTokenTimings_, pendingTokenTimings_.size() + window.timings.size());
        std::vector<TokenTiming> boosted;
        // Boosted tokens wait in vocabTimings_ for the rescorer; without boosting their text goes
        // straight into transcriptCache_. The timings for consumeTokenTimings are queued either
        // way.
        if (boostingOn_) {
            // A copy is needed because the loop below moves the timings out of the window.
            boosted = window.timings;
            reserveFor(vocabTimings_, vocabTimings_.size() + boosted.size());
        } else {
            std::size_t added = 0;
            for (const auto& timing : window.timings) added += timing.token.size();
            reserveFor(transcriptCache_, transcriptCache_.size() + added);
            for (const auto& timing : window.timings) transcriptCache_ += timing.token;
        }
        for (auto& timing : window.timings) appendTiming(pendingTokenTimings_, std::move(timing));
        for (auto& timing : boosted) appendTiming(vocabTimings_, std::move(timing));
        // Counts windows, including those that produced no token.
        ++processedChunks_;
    }
    // These two need no results lock, as the caller holds operationMutex_.
    windower_ = window.windower;
    if (window.decoderState) rnntDecoder_->setState(std::move(*window.decoderState));
}

void StreamingUnifiedAsrManager::trimBuffer() {
    // One window length before the consumed position is kept, because later windows reach back for
    // left context. With 80000 samples consumed and a window of 32000, everything before 48000 can
    // go.
    const std::int64_t keepFrom = windower_.consumedSamples - config_.windowSamples();
    std::lock_guard buffer(bufferMutex_);
    const std::int64_t drop = keepFrom - samplesGlobalStart_;
    if (drop > 0 && static_cast<std::int64_t>(samples_.size()) >= drop) {
        samples_.erase(samples_.begin(), samples_.begin() + drop);
        // Has to move together with the erase, or each later stream position would point at the
        // wrong sample.
        samplesGlobalStart_ = keepFrom;
    }
}

void StreamingUnifiedAsrManager::notify() {
    if (!partialCallback_) return;
    std::string transcript;
    {
        std::lock_guard results(resultsMutex_);
        transcript = currentTranscriptLocked();
    }
    // Called after resultsMutex_ is released, so the callback may use getPartialTranscript.
    // operationMutex_ is still held, so the methods that lock it are not available to the callback
    // on this thread.
    partialCallback_(transcript);
}

// --- Vocabulary boosting ---

void StreamingUnifiedAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                                             std::optional<VocabularyRescorer::Config> config) {
    // Counted first, because the vocabulary is moved into the session next.
    const std::size_t terms = vocabulary.terms().size();
    auto session = std::make_shared<const VocabularyBoostingSession>(
        std::move(vocabulary), ctcModels, config ? std::move(config) : VocabularyBoostingSession::itnDefaultConfig());
    // The lambda holds the session's shared pointer, so the session lives as long as the installed
    // rescorer.
    configureVocabularyBoosting([session](const std::string& text, const std::vector<TokenTiming>& timings,
                                          const std::vector<float>& audio) { return session->rescore(text, timings, audio); },
                                terms);
}

void StreamingUnifiedAsrManager::configureVocabularyBoosting(SegmentRescorer rescorer, std::size_t termCount) {
    if (!rescorer) throw std::invalid_argument("vocabulary boosting needs a rescoring step");
    std::lock_guard lock(operationMutex_);
    {
        std::lock_guard buffer(bufferMutex_);
        std::lock_guard results(resultsMutex_);
        // Reserved before any member changes, so the later append of transcriptCache_ does not
        // have to allocate after the rescorer has been replaced.
        rescoredTranscript_.reserve(rescoredTranscript_.size() + transcriptCache_.size());
        vocabularyBoosting_ = std::move(rescorer);
        vocabAudio_.clear();
        // Recording for the rescorer starts at the end of the audio received so far. Tokens
        // decoded later from audio already queued can therefore start before it;
        // maybeRescoreSegment keeps their text as decoded.
        vocabAudioGlobalStart_ = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
        vocabAudioActive_ = true;
        // Text from before boosting is taken over unchanged and is not rescored.
        rescoredTranscript_ += transcriptCache_;
        transcriptCache_.clear();
        boostingOn_ = true;
    }
    logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) + " terms");
}

std::optional<std::size_t> StreamingUnifiedAsrManager::vocabSegmentCut(const std::vector<TokenTiming>& timings, bool force) {
    if (force) return timings.size();
    // The last word may still grow with the next window, so the cut falls before it. For " hel",
    // "lo", " wor" the cut is 2. If the only word start is at index 0, no complete word precedes
    // it and there is nothing to cut.
    for (std::size_t i = timings.size(); i-- > 0;) {
        if (!timings[i].token.empty() && timings[i].token.front() == ' ') {
            if (i >= 1) return i;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::segmentLocalTimings(const std::vector<TokenTiming>& timings,
                                                                         double segmentStartSeconds) {
    std::vector<TokenTiming> local;
    for (const auto& timing : timings) {
        // A token from before the recorded audio is left out, which the caller notices by
        // comparing the two sizes.
        if (timing.startTime < segmentStartSeconds) continue;
        TokenTiming shifted = timing;
        // For a segment starting at 2.0 s, a token at 2.4 s moves to 0.4 s.
        shifted.startTime = timing.startTime - segmentStartSeconds;
        shifted.endTime = std::max(0.0, timing.endTime - segmentStartSeconds);
        local.push_back(std::move(shifted));
    }
    return local;
}

void StreamingUnifiedAsrManager::dropVocabAudio(std::size_t count) {
    // The caller holds bufferMutex_, since both the audio and its start position change here.
    if (count == 0) return;
    count = std::min(count, vocabAudio_.size());
    vocabAudio_.erase(vocabAudio_.begin(), vocabAudio_.begin() + static_cast<std::ptrdiff_t>(count));
    vocabAudioGlobalStart_ += static_cast<std::int64_t>(count);
}

void StreamingUnifiedAsrManager::maybeRescoreSegment(bool force) {
    if (!vocabularyBoosting_) return;
    std::vector<TokenTiming> pending;
    {
        std::lock_guard results(resultsMutex_);
        // A snapshot is enough: vocabTimings_ changes only under operationMutex_, which the caller
        // holds, so the cut found below still fits the list when it is erased.
        pending = vocabTimings_;
    }
    const auto windowSamples = static_cast<std::size_t>(config_.windowSamples());
    if (pending.empty()) {
        std::lock_guard buffer(bufferMutex_);
        // During a stretch without tokens only the last window of audio is kept, so silence does
        // not make the buffer grow without limit.
        if (vocabAudio_.size() > windowSamples) dropVocabAudio(vocabAudio_.size() - windowSamples);
        return;
    }
    std::vector<float> audio;
    double segmentStart = 0;
    {
        std::lock_guard buffer(bufferMutex_);
        // Unless forced, waits for at least vocabSegmentSeconds of audio, so the rescorer gets
        // context rather than single words.
        if (!force && static_cast<double>(vocabAudio_.size()) < config_.sampleRate * vocabSegmentSeconds) return;
    }
    const auto cut = vocabSegmentCut(pending, force);
    if (!cut) return;
    const std::vector<TokenTiming> segment(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(*cut));
    const std::string text = joinedPieces(segment, segment.size());
    {
        std::lock_guard buffer(bufferMutex_);
        segmentStart = static_cast<double>(vocabAudioGlobalStart_) / config_.sampleRate;
        // Copied so the rescorer runs without a lock, and new audio can be appended in the
        // meantime.
        audio = vocabAudio_;
    }
    const auto local = segmentLocalTimings(segment, segmentStart);
    std::string newText = text;
    // If some tokens lie before the recorded audio, the timings no longer match the text, so the
    // segment keeps its decoded text.
    if (local.size() == segment.size()) {
        if (const auto output = vocabularyBoosting_(text, local, audio)) {
            // The leading space is put back when the decoded text had one; otherwise the first
            // word would run into the segment before it.
            newText = !text.empty() && text.front() == ' ' ? " " + output->text : output->text;
        }
    }
    {
        // Both locks cover the whole exchange, so a reader of the transcript does not find the
        // segment missing or doubled between the append and the erase.
        std::lock_guard buffer(bufferMutex_);
        std::lock_guard results(resultsMutex_);
        rescoredTranscript_ += newText;
        vocabTimings_.erase(vocabTimings_.begin(), vocabTimings_.begin() + static_cast<std::ptrdiff_t>(*cut));
        if (!vocabTimings_.empty()) {
            // Audio is kept from a little before the next waiting token. With that token at 12.5
            // s, a pre-roll of 0.5 s and 16000 Hz, it is kept from sample 192000.
            const auto keepFrom =
                static_cast<std::int64_t>((vocabTimings_.front().startTime - vocabPreRollSeconds) * config_.sampleRate);
            // Audio already dropped cannot come back, so the start only moves forward.
            if (keepFrom > vocabAudioGlobalStart_)
                dropVocabAudio(static_cast<std::size_t>(
                    std::min<std::int64_t>(static_cast<std::int64_t>(vocabAudio_.size()), keepFrom - vocabAudioGlobalStart_)));
        } else {
            dropVocabAudio(vocabAudio_.size());
        }
    }
    // The decoded text was already reported after its window, so only a change is worth another
    // callback.
    if (newText != text) notify();
}

// --- Stream lifecycle ---

void StreamingUnifiedAsrManager::reset() {
    std::lock_guard lock(operationMutex_);
    resetLocked();
}

void StreamingUnifiedAsrManager::resetLocked() {
    {
        std::lock_guard buffer(bufferMutex_);
        samples_.clear();
        samplesGlobalStart_ = 0;
        vocabAudio_.clear();
        // The rescorer and its flags are left alone, so boosting stays on for the next stream,
        // with its audio counted from 0 again like the main buffer.
        vocabAudioGlobalStart_ = 0;
    }
    {
        std::lock_guard results(resultsMutex_);
        transcriptCache_.clear();
        pendingTokenTimings_.clear();
        rescoredTranscript_.clear();
        vocabTimings_.clear();
        processedChunks_ = 0;
    }
    windower_ = UnifiedStreamingWindower(config_);
    // The models and tokenizer stay installed, so the next stream can start without loading.
    if (rnntDecoder_) rnntDecoder_->reset();
}

void StreamingUnifiedAsrManager::cleanup() noexcept {
    std::lock_guard lock(operationMutex_);
    try {
        resetLocked();
    } catch (...) {
        // Released below all the same.
    }
    // From here on requireLoaded throws notInitialized until models are loaded again.
    encoder_.reset();
    decoder_.reset();
    jointDecision_.reset();
    rnntDecoder_.reset();
    melExtractor_.reset();
    {
        std::lock_guard results(resultsMutex_);
        tokenizer_.reset();
    }
    logger_.info("StreamingUnifiedAsrManager resources cleaned up");
}

// --- Results ---

std::string StreamingUnifiedAsrManager::currentTranscriptLocked() const {
    if (!boostingOn_) return renderedTranscript(transcriptCache_);
    // Settled segments come first, followed by the tokens still waiting for the rescorer, so the
    // partial text does not lag behind decoding.
    return renderedTranscript(rescoredTranscript_ + joinedPieces(vocabTimings_, vocabTimings_.size()));
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() const {
    std::lock_guard results(resultsMutex_);
    return currentTranscriptLocked();
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
    std::lock_guard results(resultsMutex_);
    // Hands the queue over and leaves it empty, so a timing is returned once. A timing already
    // taken is no longer shortened when the next token overlaps it.
    return std::exchange(pendingTokenTimings_, {});
}

// Draws on the same queue as consumeTokenTimings, so whichever is called first gets the timings.
std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() { return buildWordTimings(consumeTokenTimings()); }

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(TranscriptCallback callback) {
    // Waits for a running processing call to end, so the callback is not replaced while in use. An
    // empty callback turns the reports off.
    std::lock_guard lock(operationMutex_);
    partialCallback_ = std::move(callback);
}

UnifiedStreamingWindower StreamingUnifiedAsrManager::windower() const {
    std::lock_guard lock(operationMutex_);
    return windower_;
}

StreamingUnifiedAsrManager::BufferState StreamingUnifiedAsrManager::bufferState() const {
    // The four values are read under one lock, so starts and sizes belong to the same moment.
    std::lock_guard buffer(bufferMutex_);
    return {samplesGlobalStart_, samples_.size(), vocabAudioGlobalStart_, vocabAudio_.size()};
}

int StreamingUnifiedAsrManager::processedChunks() const {
    std::lock_guard results(resultsMutex_);
    return processedChunks_;
}

} // namespace kelvane
