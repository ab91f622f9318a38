/*
 * Turns text queued by a caller into a stream of audio frames, on one background task per session.
 * The make functions build a session from the current model store and start it. generateLoop then
 * takes text pieces, splits them into chunks and runs each chunk through either the IO path or the
 * state path, whichever the constructor filled. Each chunk begins again from the saved voice
 * state, while the random generator and Mimi state belong to the session. Frames, the normal end
 * and errors all reach the consumer through frames_.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSession.h"

#include "speech/Shared/StringUtils.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsModelStore.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsTextPreparation.h"
#include "speech/TTS/Shared/TtsText.h"

namespace kelvane {

using PocketTtsSynthesizer::AudioFrame;
using PocketTtsSynthesizer::ChunkEnd;
using PocketTtsSynthesizer::ChunkPlace;
using PocketTtsSynthesizer::chunkTextWithMetadata;
using PocketTtsSynthesizer::FrameStream;
using PocketTtsSynthesizer::IOModels;
using PocketTtsSynthesizer::KVCacheState;
using PocketTtsSynthesizer::MimiState;
using PocketTtsSynthesizer::NormalizedText;
using PocketTtsSynthesizer::normalizeText;
using PocketTtsSynthesizer::positionText;
using PocketTtsSynthesizer::runRows;
using PocketTtsSynthesizer::startTask;
using PocketTtsSynthesizer::TextChunk;
using PocketTtsSynthesizer::textEmbeddings;
using tolvek::ml::MLMultiArray;

namespace {

using PocketTtsConstants::rowWidth;

// For the free functions below, which have no session logger to use. The static is built once, on
// first use.
const AppLogger& sessionLogger() {
    static const AppLogger instance("PocketTtsSession");
    return instance;
}

// Joins the rows end to end, so 3 rows of rowWidth values give 3 * rowWidth floats. Row widths are
// not checked here, and rowWidth only sizes the reservation.
std::vector<float> flatten(const std::vector<std::vector<float>>& rows) {
    std::vector<float> flat;
    flat.reserve(rows.size() * static_cast<std::size_t>(rowWidth));
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    return flat;
}

} // namespace

// Fills io_ and leaves state_ empty, which is what sends generateLoop to generateChunk.
PocketTtsSession::PocketTtsSession(IOPath io, MimiState mimiState, std::shared_ptr<const PocketTtsConstantsBundle> constants,
                                   MLMultiArray bosEmb, float temperature, std::uint64_t seed, PocketTtsLanguage language,
                                   int maxTokensPerChunk)
    : io_(std::move(io)), constants_(std::move(constants)), bosEmb_(std::move(bosEmb)), temperature_(temperature), language_(language),
      maxTokensPerChunk_(maxTokensPerChunk), mimiState_(std::move(mimiState)), rng_(seed) {}

// Fills state_ and leaves io_ empty, so chunks go to generateChunkStateful. The engine is not
// created until the first chunk needs it.
PocketTtsSession::PocketTtsSession(StatePath state, MimiState mimiState, std::shared_ptr<const PocketTtsConstantsBundle> constants,
                                   MLMultiArray bosEmb, float temperature, std::uint64_t seed, PocketTtsLanguage language,
                                   int maxTokensPerChunk)
    : state_(std::move(state)), constants_(std::move(constants)), bosEmb_(std::move(bosEmb)), temperature_(temperature),
      language_(language), maxTokensPerChunk_(maxTokensPerChunk), mimiState_(std::move(mimiState)), rng_(seed) {}

// A running task holds a shared pointer to the session, so destruction cannot overtake
// generateLoop.
PocketTtsSession::~PocketTtsSession() { textStream_->finish(); }

FrameStream PocketTtsSession::frames() { return FrameStream(frames_); }

void PocketTtsSession::enqueue(const std::string& text) { textStream_->yield(text); }

void PocketTtsSession::finish() { textStream_->finish(); }

// Stops generation and blocks until the task has ended. It must not be called from the generation
// task, which would then wait for itself.
void PocketTtsSession::cancel() {
    std::shared_future<void> done;
    {
        // The lock pairs with start(), so the future is read either before or after the task is
        // set up. It is released before the wait.
        std::lock_guard lock(taskMutex_);
        cancelToken_.cancel();
        done = doneFuture_;
    }
    // The loop looks at the token only between its own steps, so the text stream is closed too,
    // letting a pending next() come to an end.
    textStream_->finish();
    // The future is invalid if start() never ran, and then there is nothing to wait for.
    if (done.valid()) done.wait();
}

// Only the first call has an effect. The session must already be owned by a shared_ptr, because
// shared_from_this throws otherwise.
void PocketTtsSession::start() {
    std::lock_guard lock(taskMutex_);
    if (started_) return;
    started_ = true;
    done_ = std::make_shared<std::promise<void>>();
    doneFuture_ = done_->get_future().share();
    // The frame stream ending for any reason (its consumer gone included) stops generation
    // and closes the text input; the session itself is held only while the task runs.
    auto token = cancelToken_;
    // The handler captures the token and text stream but not the session. The session owns
    // frames_, so capturing it there would form an ownership cycle.
    auto text = textStream_;
    frames_->setOnTermination([token, text]() mutable {
        token.cancel();
        text->finish();
    });
    auto self = shared_from_this();
    auto done = done_;
    startTask(
        [self, done] {
            // generateLoop passes its exceptions on to the frame stream, so the promise is
            // fulfilled after failed runs too and cancel() can return.
            self->generateLoop();
            done->set_value();
        },
        cancelToken_);
}

// Runs until the text stream ends, the task is cancelled or something throws. The utterance number
// counts only pieces with visible text: "Hi", a blank piece and "Bye" give utterances 0 and 1.
void PocketTtsSession::generateLoop() {
    int utterance = 0;
    try {
        while (!TaskCancellation::isCancelled()) {
            const auto piece = textStream_->next();
            // Checked again after next(), since the cancellation may have come while the loop was
            // waiting for text.
            if (!piece || TaskCancellation::isCancelled()) break;
            const std::string trimmed = TtsText::trimmingWhitespacesAndNewlines(*piece);
            if (trimmed.empty()) continue;
            const auto chunks = chunkTextWithMetadata(trimmed, constants_->tokenizer, maxTokensPerChunk_, language_);
            logger_.info("Session enqueued " + StringUtils::characterCountText(trimmed) + " characters, " +
                         std::to_string(chunks.size()) + " chunk(s)");
            const int n = static_cast<int>(chunks.size());
            for (int i = 0; i < n; ++i) {
                // Stops between chunks. The outer condition then ends the loop as well.
                if (TaskCancellation::isCancelled()) break;
                const auto& chunk = chunks[static_cast<std::size_t>(i)];
                if (state_) generateChunkStateful(chunk, i, n, utterance);
                else generateChunk(chunk, i, n, utterance);
            }
            ++utterance;
        }
        // Leaving the loop through cancellation also lands here, so the consumer sees a normal end
        // and not an error.
        frames_->finish();
    } catch (...) {
        // The consumer receives the exception through the stream, since nobody is waiting on the
        // task's result.
        frames_->finish(std::current_exception());
    }
    // Closes the input after success and failure alike, as no one will read further text.
    textStream_->finish();
}

// Prefills the chunk's text on top of the voice state and then generates its frames, yielding each
// one as it arrives.
ChunkEnd PocketTtsSession::generateChunk(const TextChunk& chunk, int chunkIndex, int chunkCount, int utteranceIndex) {
    if (!io_) throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
    const NormalizedText normalized = normalizeText(chunk.text, chunk.isMidSentence, language_);
    logger_.info("Session chunk " + std::to_string(chunkIndex) + ": " + StringUtils::characterCountText(normalized.text) +
                 " characters");
    const auto embeddings = textEmbeddings(normalized.text, *constants_);
    // Works on a clone, so the snapshot keeps the bare voice state for the next chunk and one
    // chunk's text does not use up cache positions of another.
    KVCacheState kv = cloneKVCacheState(io_->voiceKVSnapshot);
    const IOModels& m = io_->models;
    runRows(flatten(embeddings), static_cast<int>(embeddings.size()), kv, *m.cond, m.condKeys, *m.condPrefill, m.condPrefillKeys,
            m.useCondPrefill);
    const ChunkPlace place{chunkIndex, chunkCount, utteranceIndex, "Session chunk " + std::to_string(chunkIndex)};
    // The embeddings come from the normalised text, but the run is given the chunk's original text
    // along with the frame count that normalisation chose.
    return runIOChunk(kv, m, *constants_, bosEmb_, temperature_, rng_, mimiState_, chunk.text, normalized.framesAfterEos, place,
                      [this](AudioFrame frame) { frames_->yield(std::move(frame)); });
}

// Creates the engine on first use and keeps it, so all chunks of the session share one engine and
// its states.
PocketTtsStateEngine& PocketTtsSession::stateEngine() {
    if (!stateEngineRef_) {
        if (!state_) throw PocketTTSError::processingFailed("PocketTTS state session missing multifunction models");
        stateEngineRef_ = std::make_unique<PocketTtsStateEngine>(state_->models, transformerLayers(language_));
    }
    return *stateEngineRef_;
}

// Builds the voice snapshot once and returns the kept one afterwards. The voice comes from a
// stored cache, from nothing, or from an audio prompt that has to be prefilled. The last two cases
// overwrite the engine's state, so the caller must reset it before use.
const PocketTtsStateEngine::Fp16Snapshot& PocketTtsSession::stateVoiceFp16Snapshot(PocketTtsStateEngine& engine) {
    if (stateVoiceSnapshotRef_) return *stateVoiceSnapshotRef_;
    if (!state_) throw PocketTTSError::processingFailed("PocketTTS state session missing voice data");
    const PocketTtsVoiceData& voice = state_->voiceData;
    if (voice.cacheSnapshot) {
        // A ready cache only needs converting, so the engine is not touched.
        stateVoiceSnapshotRef_ = PocketTtsStateEngine::fp16Snapshot(*voice.cacheSnapshot, transformerLayers(language_));
    } else if (voice.promptLength < 1) {
        // With no prompt rows, the snapshot is simply that of a zeroed engine.
        engine.resetToZero();
        stateVoiceSnapshotRef_ = engine.captureSnapshot();
    } else {
        if (!constants_->bosBeforeVoice)
            throw PocketTTSError::processingFailed(
                "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack (the pack gained "
                "constants_bin/bos_before_voice.bin for cloned voices).");
        const auto promptValues = static_cast<std::size_t>(voice.promptLength) * static_cast<std::size_t>(rowWidth);
        // The beginning-of-sequence entry must be exactly one row, and the prompt must hold at
        // least promptLength rows. Without the second check, the insert below could read past the
        // end of audioPrompt. Surplus values are ignored.
        if (constants_->bosBeforeVoice->size() != static_cast<std::size_t>(rowWidth) || voice.audioPrompt.size() < promptValues)
            throw PocketTTSError::processingFailed("voice prompt holds " + std::to_string(voice.audioPrompt.size()) + " values for " +
                                                   std::to_string(voice.promptLength) + " rows, and bos_before_voice " +
                                                   std::to_string(constants_->bosBeforeVoice->size()) + " values");
        std::vector<float> flat = *constants_->bosBeforeVoice;
        flat.insert(flat.end(), voice.audioPrompt.begin(), voice.audioPrompt.begin() + static_cast<std::ptrdiff_t>(promptValues));
        engine.resetToZero();
        // One row more than the prompt, for the row put in front: a promptLength of 3 prefills 4
        // rows.
        engine.prefill(flat, voice.promptLength + 1);
        stateVoiceSnapshotRef_ = engine.captureSnapshot();
    }
    logger_.info("Session state voice snapshot ready at position " + positionText(stateVoiceSnapshotRef_->position));
    return *stateVoiceSnapshotRef_;
}

ChunkEnd PocketTtsSession::generateChunkStateful(const TextChunk& chunk, int chunkIndex, int chunkCount, int utteranceIndex) {
    PocketTtsStateEngine& engine = stateEngine();
    // Has to come before the reset, because building the snapshot for the first chunk may itself
    // run the engine.
    const auto& snapshot = stateVoiceFp16Snapshot(engine);
    const NormalizedText normalized = normalizeText(chunk.text, chunk.isMidSentence, language_);
    logger_.info("Session chunk " + std::to_string(chunkIndex) + " (state): " + StringUtils::characterCountText(normalized.text) +
                 " characters");
    const auto embeddings = textEmbeddings(normalized.text, *constants_);
    // Drops whatever the previous chunk left in the engine and returns to the end of the voice,
    // where the text rows are then added.
    engine.reset(snapshot);
    engine.prefill(flatten(embeddings), static_cast<int>(embeddings.size()));
    logger_.info("State KV prefilled to position " + positionText(engine.position()));
    const ChunkPlace place{chunkIndex, chunkCount, utteranceIndex, "Session chunk " + std::to_string(chunkIndex) + " (state)"};
    return runStateChunk(engine, *state_->mimi, state_->mimiKeys, *constants_, temperature_, rng_, mimiState_, chunk.text,
                         normalized.framesAfterEos, place, [this](AudioFrame frame) { frames_->yield(std::move(frame)); });
}

namespace PocketTtsSynthesizer {

// Builds a session for the store's placement and starts it. On the IO path the voice is prefilled
// right here, so a problem with the voice is thrown to the caller before any session exists.
std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                              std::optional<std::uint64_t> seed, PocketTtsLanguage language) {
    const auto store = Context::modelStore();
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    // Decided before the IO models are requested, since an aneState store has no cond or flowlm
    // model to give.
    if (store->placement() == PocketTtsModelPlacement::aneState)
        return makeStateSession(voiceData, temperature, seed, language, static_cast<int>(PocketTtsConstants::maxTokensPerChunk));
    checkTemperature(temperature);
    auto constants = store->constants();
    PocketTtsSession::IOPath io{ioModels(*store), {}};
    MimiState mimiState = loadMimiInitialState(io.models.languageRoot, io.models.mimiKeys);
    MLMultiArray bosEmb = createBosEmbedding(constants->bosEmbedding);
    const std::uint64_t resolved = resolveSeed(seed);
    // The layer count is taken from the keys of the loaded model, so the cache built below matches
    // what that model expects.
    const auto layers = static_cast<int>(io.models.condKeys.cacheKeys.size());
    const bool splitKV = io.models.condKeys.vCacheKeys.has_value();
    // A voice that brings its own cache skips the prefill.
    if (voiceData.cacheSnapshot) {
        io.voiceKVSnapshot = kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers, splitKV);
    } else {
        // The voice part of the prefill alone: no text rows.
        const auto dummy = emptyKVCacheState(layers, splitKV);
        // At least one prompt row is needed for a prefill. Otherwise the empty cache itself
        // becomes the starting point.
        io.voiceKVSnapshot = voiceData.promptLength >= 1
                                 ? prefillKVCache(voiceData, {}, constants->bosBeforeVoice, *io.models.cond, io.models.condKeys,
                                                  *io.models.condPrefill, io.models.condPrefillKeys, io.models.useCondPrefill)
                                 : dummy;
    }
    const auto& positions = io.voiceKVSnapshot.positions;
    // Logs the first layer's position, or 0 when there are no layers.
    sessionLogger().info("Session voice prefill at position " + positionText(positions.empty() ? 0.0 : positions.front()[0]));
    auto session = std::make_shared<PocketTtsSession>(std::move(io), std::move(mimiState), constants, bosEmb, temperature, resolved,
                                                      language, static_cast<int>(PocketTtsConstants::maxTokensPerChunk));
    // Started only now because start() calls shared_from_this, which needs the shared_ptr to
    // exist.
    session->start();
    return session;
}

// Counterpart for the stateful models, with the chunk size left to the caller. The voice is not
// prefilled here but by the first chunk on the task, so a bad voice prompt shows up as an error on
// the frame stream.
std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                   std::optional<std::uint64_t> seed, PocketTtsLanguage language,
                                                   int maxTokensPerChunk) {
    const auto store = Context::modelStore();
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    // The stateful placement needs model states and multifunction bundles, which this
    // platform's runtime always offers.
    checkTemperature(temperature);
    auto constants = store->constants();
    // Each store getter throws if its part is absent, so an unloaded store or another placement
    // fails before a session is created.
    PocketTtsSession::StatePath state{store->stateModels(), voiceData, store->mimiDecoder(), store->mimiDecoderKeys()};
    const auto root = store->repoDir();
    MimiState mimiState = loadMimiInitialState(root, state.mimiKeys);
    MLMultiArray bosEmb = createBosEmbedding(constants->bosEmbedding);
    auto session = std::make_shared<PocketTtsSession>(std::move(state), std::move(mimiState), constants, bosEmb, temperature,
                                                      resolveSeed(seed), language, maxTokensPerChunk);
    session->start();
    return session;
}

} // namespace PocketTtsSynthesizer

} // namespace kelvane
