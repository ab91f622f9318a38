/*
 * Turns text into speech frames, either as a stream or collected into one WAV. Text is split into
 * chunks; each fills a key/value cache with voice and text, then a loop predicts a latent, decodes
 * it to samples and feeds it back until the end of speech, the frame budget or cancellation. The
 * store's placement decides between separate models with an explicit cache and a session around a
 * stateful engine. Mimi state and random generator run on from chunk to chunk. The model store is
 * bound per thread, so a caller needs a Context::Scope, and startTask() hands the binding to new
 * threads.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"

#include "platform/text/FloatText.h"
#include "speech/Shared/AudioWAV.h"
#include "speech/Shared/StringUtils.h"
#include "speech/Shared/TaskCancellation.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsFlowSampling.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsGeneration.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsModelStore.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSession.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsTextPreparation.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/Shared/AudioPostProcessor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include <sys/random.h>

namespace kelvane::PocketTtsSynthesizer {

using namespace tolvek::ml;

namespace {

using PocketTtsConstants::rowWidth;
constexpr std::int64_t kLatent = PocketTtsConstants::latentDim;
using PocketTtsConstants::kvCacheMaxLen;

// A new thread starts with a null binding, which is why startTask() copies the caller's.
thread_local std::shared_ptr<PocketTtsModelStore> boundStore;

// Returns an owning pointer, so the store stays alive for the caller even if the binding changes
// meanwhile.
std::shared_ptr<PocketTtsModelStore> requireStore() {
    auto store = Context::modelStore();
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    return store;
}

// Copies exactly kLatent floats without looking at the source's length, so callers check that
// first; shape must hold at least as many elements.
MLMultiArray vector32(const std::vector<std::int64_t>& shape, const float* values) {
    MLMultiArray array(shape, MLMultiArrayDataType::float32);
    std::memcpy(array.dataPointer(), values, kLatent * sizeof(float));
    return array;
}

// Guards the fixed-size copy in vector32(). A longer source is accepted and its extra values are
// ignored.
void requireLatentSource(const std::vector<float>& source) {
    if (source.size() < static_cast<std::size_t>(kLatent))
        throw PocketTTSError::processingFailed("latent holds " + std::to_string(source.size()) + " values, expected " +
                                               std::to_string(kLatent));
}

// Everything one IO-model generation needs; lives for one generation on its own thread.
struct StreamingGenerator {
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    PocketTtsVoiceData voiceData;
    std::vector<TextChunk> chunks;
    IOModels models;
    // Lives outside the chunk loop, as does rng: each chunk continues from where the previous one
    // left the audio decoder and the noise sequence.
    MimiState mimiState;
    MLMultiArray bosEmb;
    SeededRNG rng;
    // Must equal chunks.size(), because generate() uses it as the loop bound for indexing chunks.
    int chunkCount = 0;
    float temperature = 0;
    PocketTtsLanguage language = PocketTtsLanguage::english;

    // Finishes the stream on each path. An exception goes to the consumer through the stream,
    // since letting it leave the thread's function would end the process.
    void generate(AsyncStream<AudioFrame>& stream) {
        try {
            for (int i = 0; i < chunkCount; ++i) {
                // Cancellation leaves the loop and finishes the stream without an error, so a
                // consumer must check for cancellation itself, as collect() does.
                if (TaskCancellation::isCancelled()) break;
                const TextChunk& chunk = chunks[static_cast<std::size_t>(i)];
                const NormalizedText normalized = normalizeText(chunk.text, chunk.isMidSentence, language);
                synthesizerLogger().info("Stream chunk " + std::to_string(i + 1) + "/" + std::to_string(chunkCount) + ": " +
                                         StringUtils::characterCountText(normalized.text) + " characters");
                const auto embeddings = textEmbeddings(normalized.text, *constants);
                // The cache is built anew for each chunk from the voice and that chunk's text, so
                // the capacity limit applies per chunk and not to the whole text.
                KVCacheState kv = prefillKVCache(voiceData, embeddings, constants->bosBeforeVoice, *models.cond, models.condKeys,
                                                 *models.condPrefill, models.condPrefillKeys, models.useCondPrefill);
                const ChunkPlace place{i, chunkCount, std::nullopt, "Stream chunk " + std::to_string(i + 1)};
                // The raw chunk text sets the frame budget, while the normalized text has gone
                // into the embeddings and supplies framesAfterEos.
                const ChunkEnd end =
                    runIOChunk(kv, models, *constants, bosEmb, temperature, rng, mimiState, chunk.text, normalized.framesAfterEos,
                               place, [&](AudioFrame frame) { stream.yield(std::move(frame)); });
                if (end == ChunkEnd::cancelled) break;
            }
            stream.finish();
        } catch (...) {
            stream.finish(std::current_exception());
        }
    }
};

FrameStream makeStream(std::shared_ptr<StreamingGenerator> generator) {
    auto stream = std::make_shared<AsyncStream<AudioFrame>>();
    tolvek::dispatch::CancellationToken token;
    // Connects the consumer to the task: when the stream is terminated, the token is cancelled and
    // the loop stops at its next check. The handler is installed before the task starts, so an
    // early termination is not missed. It captures only the token, so the stream does not hold
    // itself alive.
    stream->setOnTermination([token]() mutable { token.cancel(); });
    // The thread is detached, so the closure shares ownership of the generator and the stream.
    startTask([generator, stream] { generator->generate(*stream); }, token);
    return FrameStream(stream);
}

// Blocks the calling thread until the stream ends. A generation error is expected to surface from
// next() and then no result is returned.
SynthesisResult collect(FrameStream stream, bool deEss) {
    const auto start = std::chrono::steady_clock::now();
    SynthesisResult result;
    while (auto frame = stream.next()) {
        result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
        ++result.frameCount;
    }
    // The stream ends quietly when the caller is cancelled; what it holds then is not the
    // whole text, so it must not be returned as a finished synthesis.
    TaskCancellation::check();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    synthesizerLogger().info("Generated " + std::to_string(result.frameCount) + " frames in " +
                             tolvek::text::formatted("%.2f", elapsed) + "s");
    // Runs before the WAV is encoded, so the encoded audio is built from the processed samples.
    if (deEss)
        AudioPostProcessor::applyTtsPostProcessing(result.samples, static_cast<float>(PocketTtsConstants::audioSampleRate), -3.0f,
                                                   false);
    result.audio = AudioWAV::data(result.samples, static_cast<double>(PocketTtsConstants::audioSampleRate), true);
    synthesizerLogger().info("Audio duration: " +
                             tolvek::text::formatted("%.2f", static_cast<double>(result.samples.size()) /
                                                                 static_cast<double>(PocketTtsConstants::audioSampleRate)) +
                             "s");
    return result;
}

} // namespace

// The test is written as a negated >= so that NaN, for which each ordered comparison is false, is
// refused too. Infinity passes that part and is caught by isfinite. Zero is allowed.
void checkTemperature(float temperature) {
    // √T scales the flow noise: a negative or non-finite temperature has no meaning there.
    if (!(temperature >= 0.0f) || !std::isfinite(temperature))
        throw PocketTTSError::processingFailed("temperature must be a finite value of at least 0, got " + std::to_string(temperature));
}

// The local static is created on first use, and the language makes that initialization
// thread-safe.
const AppLogger& synthesizerLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// Prints 125.0 as "125". Converting a double outside the integer's range is undefined behaviour,
// so large values and NaN, which fails both comparisons, take the floating-point form.
std::string positionText(double position) {
    if (position > -9e18 && position < 9e18) return std::to_string(static_cast<long long>(position));
    return std::to_string(position);
}

std::shared_ptr<PocketTtsModelStore> Context::modelStore() { return boundStore; }

// Saves the previous binding so that scopes can nest. A scope must end on the thread that opened
// it and in reverse order, or the wrong store is put back.
Context::Scope::Scope(std::shared_ptr<PocketTtsModelStore> store) : saved_(std::exchange(boundStore, std::move(store))) {}
Context::Scope::~Scope() { boundStore = std::move(saved_); }

// Runs body on its own thread with the caller's cancellation tokens plus cancelToken. Nobody joins
// the thread, so body must own what it uses and must not let an exception escape.
void startTask(std::function<void()> body, tolvek::dispatch::CancellationToken cancelToken) {
    auto tokens = TaskCancellation::current();
    tokens.push_back(cancelToken);
    // The captures are evaluated on the calling thread; reading Context::modelStore() inside the
    // new thread would give null.
    std::thread([body = std::move(body), tokens = std::move(tokens), store = Context::modelStore()]() mutable {
        TaskCancellation::Scope cancellation(std::move(tokens));
        Context::Scope context(std::move(store));
        body();
    }).detach();
}

IOModels ioModels(const PocketTtsModelStore& store) {
    IOModels m;
    m.cond = store.condStep();
    m.step = store.flowlmStep();
    m.flow = store.flowDecoder();
    m.mimi = store.mimiDecoder();
    m.condKeys = store.condStepLayerKeys();
    m.condPrefillKeys = store.condPrefillStepLayerKeys();
    // The block prefill is used only if the store has the model and its layer keys were found.
    m.useCondPrefill = store.hasCondPrefill() && m.condPrefillKeys.has_value();
    // The generator dereferences condPrefill whether or not it is used, so without a prefill model
    // it points to cond instead of being null.
    m.condPrefill = m.useCondPrefill ? store.condPrefill() : m.cond;
    m.flowlmKeys = store.flowLMStepLayerKeys();
    m.mimiKeys = store.mimiDecoderKeys();
    m.languageRoot = store.repoDir();
    return m;
}

std::vector<std::vector<float>> textEmbeddings(const std::string& normalizedText, const PocketTtsConstantsBundle& constants) {
    return embedTokens(constants.tokenizer.encode(normalizedText), constants);
}

std::vector<std::vector<float>> embedTokens(const std::vector<int>& tokens, const PocketTtsConstantsBundle& constants) {
    // Counts whole rows only. The row count is the limit for token IDs below.
    const auto rows = static_cast<std::int64_t>(constants.textEmbedTable.size()) / rowWidth;
    std::vector<std::vector<float>> out;
    out.reserve(tokens.size());
    for (const int id : tokens) {
        std::int64_t row = id;
        if (id < 0 || id >= rows) {
            synthesizerLogger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) +
                                        "), clamping");
            // With 4000 rows, ID 4000 becomes 3999 and ID -5 becomes 0, so a bad token costs a
            // warning and a wrong embedding instead of the whole synthesis. With no rows the
            // result is -1, which the next check catches.
            row = std::min<std::int64_t>(std::max<std::int64_t>(id, 0), rows - 1);
        }
        // An empty table has no row to clamp to.
        if (row < 0) throw PocketTTSError::processingFailed("text embedding table is empty");
        const auto begin = constants.textEmbedTable.begin() + row * rowWidth;
        out.emplace_back(begin, begin + rowWidth);
    }
    return out;
}

// Only a space separates words; a tab or newline counts as part of one, and runs of spaces add
// nothing.
int estimateMaxFrames(const std::string& text) {
    std::size_t words = 0;
    bool inWord = false;
    for (const char c : text) {
        if (c == ' ') inWord = false;
        else if (!inWord) inWord = true, ++words;
    }
    // Three words give (3 + 2) * 12.5 = 62.5, cut to 62. The two extra words keep the estimate at
    // 25 even for empty text.
    return static_cast<int>((static_cast<double>(words) + 2.0) * 12.5);
}

// Limits a chunk by both its text and the room left in the cache. With a capacity of 512 and
// position 480, an estimate of 62 frames is cut to 32. A full cache throws, and a negative
// position counts as 0.
int frameBudget(const std::string& text, std::int64_t position) {
    if (position >= kvCacheMaxLen)
        throw PocketTTSError::processingFailed("KV cache capacity " + std::to_string(kvCacheMaxLen) +
                                               " exceeded: " + std::to_string(position));
    return static_cast<int>(std::min<std::int64_t>(estimateMaxFrames(text), kvCacheMaxLen - std::max<std::int64_t>(position, 0)));
}

MLMultiArray createSequenceFromLatent(const std::vector<float>& latent) {
    requireLatentSource(latent);
    return vector32({1, 1, kLatent}, latent.data());
}

MLMultiArray createNaNSequence() {
    float nan;
    // The bit pattern of a quiet float32 NaN, copied with memcpy because reading it through a
    // float pointer would break the aliasing rules.
    const std::uint32_t bits = 0x7FC00000u;
    std::memcpy(&nan, &bits, 4);
    const std::vector<float> values(kLatent, nan);
    return vector32({1, 1, kLatent}, values.data());
}

// Has the single dimension kLatent, unlike the {1, 1, kLatent} shape of a sequence input.
MLMultiArray createBosEmbedding(const std::vector<float>& bos) {
    requireLatentSource(bos);
    return vector32({kLatent}, bos.data());
}

std::uint64_t resolveSeed(std::optional<std::uint64_t> seed) {
    // A given seed is used unchanged, including 0, so equal inputs can repeat the same noise.
    if (seed) return *seed;
    std::uint64_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t got = 0;
    while (got < sizeof value) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from the bytes already filled. Other errors throw.
        const ssize_t n = ::getrandom(bytes + got, sizeof value - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    return value;
}

namespace {

// Shared by both loops: the end-of-speech rule and the budget's warning.
struct EosTracker {
    // Held by reference, so the place must outlive the tracker; both loops pass their own caller's
    // object.
    const ChunkPlace& place;
    int tail;
    int maxFrames;
    // True when cache room, not the text estimate, set the budget; only then is running out worth
    // a warning.
    bool capped;
    std::optional<int> eosStep;

    // True when this step ends the chunk without a frame.
    bool stepEnds(int step, float eosLogit) {
        // Only the first detection counts; later high logits do not push the end further away.
        if (eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
            eosStep = step;
            synthesizerLogger().info(place.logLabel + " EOS at step " + std::to_string(step));
        }
        // With the end detected at step 40 and a tail of 3, steps 40, 41 and 42 still give frames
        // and step 43 ends the chunk without one.
        return eosStep && step >= *eosStep + tail;
    }
    // True when the step was the last the budget allows.
    bool budgetSpent(int step) const {
        // Steps count from 0, so a budget of 62 is spent at step 61, after its frame has been
        // delivered.
        if (step + 1 != maxFrames) return false;
        if (capped && !eosStep)
            synthesizerLogger().warning(place.logLabel + " stopped after " + std::to_string(maxFrames) +
                                        " frames: the key/value cache is full before the end of speech");
        return true;
    }
};

// The cache position a model reported; a value no position can have counts as a full cache.
std::int64_t cachePosition(double value) { return value >= -1.0 && value < 1e9 ? static_cast<std::int64_t>(value) : kvCacheMaxLen; }

EosTracker trackerFor(const ChunkPlace& place, const std::string& rawText, int framesAfterEos, double position) {
    // A reported position of NaN fails the range test in cachePosition(), counts as a full cache
    // and makes frameBudget() throw instead of starting a loop with no known room.
    const int budget = frameBudget(rawText, cachePosition(position));
    return {place, framesAfterEos + static_cast<int>(PocketTtsConstants::extraFramesAfterDetection), budget,
            budget < estimateMaxFrames(rawText), std::nullopt};
}

AudioFrame frameOf(std::vector<float> samples, int step, const ChunkPlace& place) {
    AudioFrame frame;
    frame.samples = std::move(samples);
    // The index restarts at 0 in each chunk, so a frame's place in the output needs chunkIndex as
    // well.
    frame.frameIndex = step;
    frame.chunkIndex = place.chunkIndex;
    frame.chunkCount = place.chunkCount;
    frame.utteranceIndex = place.utteranceIndex;
    return frame;
}

} // namespace

// Generates one chunk with separate models. kv must already hold the voice and text, and it,
// mimiState and rng are the caller's objects, so their changes last beyond the chunk.
ChunkEnd runIOChunk(KVCacheState& kv, const IOModels& models, const PocketTtsConstantsBundle& constants, const MLMultiArray& bosEmb,
                    float temperature, SeededRNG& rng, MimiState& mimiState, const std::string& rawText, int framesAfterEos,
                    const ChunkPlace& place, const FrameSink& sink) {
    EosTracker tracker = trackerFor(place, rawText, framesAfterEos, kv.positions.empty() ? 0.0 : kv.positions.front()[0]);
    if (tracker.maxFrames <= 0) return ChunkEnd::finished;
    // Models with value-cache keys start from the BOS latent itself. The others get a sequence of
    // NaN as the start input.
    MLMultiArray sequence = models.flowlmKeys.vCacheKeys ? createSequenceFromLatent(constants.bosEmbedding) : createNaNSequence();
    for (int step = 0;; ++step) {
        // Checked once per step, so a cancelled chunk stops after at most the step in progress.
        if (TaskCancellation::isCancelled()) return ChunkEnd::cancelled;
        const FlowLMStepResult out = runFlowLMStep(sequence, bosEmb, kv, *models.step, models.flowlmKeys);
        // Tested before the latent is decoded, so the closing step draws no noise and leaves the
        // Mimi state alone.
        if (tracker.stepEnds(step, out.eosLogit)) return ChunkEnd::finished;
        const std::vector<float> latent = flowDecode(out.transformerOut, temperature, *models.flow, rng);
        sink(frameOf(runMimiDecoder(latent, mimiState, *models.mimi, models.mimiKeys), step, place));
        // The latent just decoded becomes the input of the next step.
        sequence = createSequenceFromLatent(latent);
        if (tracker.budgetSpent(step)) return ChunkEnd::finished;
    }
}

// The same loop for the stateful engine, which must be prefilled beforehand. The engine keeps
// cache and position itself and returns a finished latent, so there is no separate flow decoding
// here.
ChunkEnd runStateChunk(PocketTtsStateEngine& engine, const MLModel& mimi, const PocketTtsMimiKeys& mimiKeys,
                       const PocketTtsConstantsBundle& constants, float temperature, SeededRNG& rng, MimiState& mimiState,
                       const std::string& rawText, int framesAfterEos, const ChunkPlace& place, const FrameSink& sink) {
    EosTracker tracker = trackerFor(place, rawText, framesAfterEos, engine.position());
    if (tracker.maxFrames <= 0) return ChunkEnd::finished;
    std::vector<float> sequence = constants.bosEmbedding;
    for (int step = 0;; ++step) {
        if (TaskCancellation::isCancelled()) return ChunkEnd::cancelled;
        // The flow noise already carries √temperature; scaling it again here would apply T,
        // and the stateful and IO placements would then sample differently.
        const std::vector<float> noise = drawFlowNoise(rng, temperature);
        // The noise is an input of this call, so it is drawn before the end of speech can be
        // tested, even on the step that ends the chunk.
        const PocketTtsStateEngine::Frame out = engine.generateFrame(sequence, noise);
        if (tracker.stepEnds(step, out.eosLogit)) return ChunkEnd::finished;
        sink(frameOf(runMimiDecoder(out.latent, mimiState, mimi, mimiKeys), step, place));
        sequence = out.latent;
        if (tracker.budgetSpent(step)) return ChunkEnd::finished;
    }
}

FrameStream synthesizeStreaming(const std::string& text, const std::string& voice, float temperature,
                                std::optional<std::uint64_t> seed, int maxTokensPerChunk, PocketTtsLanguage language) {
    const auto store = requireStore();
    // The name is resolved on the calling thread, so a failed lookup throws here and not through
    // the stream.
    const PocketTtsVoiceData voiceData = store->voiceData(voice);
    return synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language);
}

FrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                                std::optional<std::uint64_t> seed, int maxTokensPerChunk, PocketTtsLanguage language) {
    const auto store = requireStore();
    // Refused before any model is loaded or thread started.
    checkTemperature(temperature);
    synthesizerLogger().info("PocketTTS streaming synthesis with custom voice: " + StringUtils::characterCountText(text) +
                             " characters");
    if (store->placement() == PocketTtsModelPlacement::aneState) {
        // A session used for a single text: finish() right after enqueue() closes the input, so
        // the stream can end once this text is spoken.
        auto session = makeStateSession(voiceData, temperature, seed, language, maxTokensPerChunk);
        session->enqueue(text);
        session->finish();
        return session->frames();
    }
    // The initializers follow the order of the struct's fields, so reordering those breaks this
    // line. The empty fields and SeededRNG(0) are only starting values, replaced below before the
    // task starts.
    auto generator = std::make_shared<StreamingGenerator>(
        StreamingGenerator{store->constants(), voiceData, {}, {}, {}, {}, SeededRNG(0), 0, temperature, language});
    generator->chunks = chunkTextWithMetadata(text, generator->constants->tokenizer, maxTokensPerChunk, language);
    generator->models = ioModels(*store);
    // Needs the models first, because the language root and the Mimi keys come from them. This
    // setup runs on the calling thread, so its errors throw directly to the caller.
    generator->mimiState = loadMimiInitialState(generator->models.languageRoot, generator->models.mimiKeys);
    generator->bosEmb = createBosEmbedding(generator->constants->bosEmbedding);
    generator->rng = SeededRNG(resolveSeed(seed));
    generator->chunkCount = static_cast<int>(generator->chunks.size());
    return makeStream(std::move(generator));
}

SynthesisResult synthesize(const std::string& text, const std::string& voice, float temperature, std::optional<std::uint64_t> seed,
                           bool deEss, int maxTokensPerChunk, PocketTtsLanguage language) {
    const auto store = requireStore();
    const PocketTtsVoiceData voiceData = store->voiceData(voice);
    return synthesize(text, voiceData, temperature, seed, deEss, maxTokensPerChunk, language);
}

SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk, PocketTtsLanguage language) {
    // Called for its check alone, so a missing store throws before anything is logged.
    requireStore();
    synthesizerLogger().info("PocketTTS synthesizing with custom voice: " + StringUtils::characterCountText(text) + " characters");
    // Uses the streaming path for the whole text, so both entry points share the same generation,
    // and returns when the last frame has arrived.
    return collect(synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language), deEss);
}

} // namespace kelvane::PocketTtsSynthesizer
