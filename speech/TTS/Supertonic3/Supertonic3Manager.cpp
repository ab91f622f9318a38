/*
 * Guards the engine's life cycle and joins the rendered chunks into one wave. initialize loads the
 * store, reads the indexer and publishes store and synthesizer together; synthesize takes its own
 * reference to the synthesizer, splits the text and renders the chunks in order; cleanup withdraws
 * both and unloads the store. The mutex covers just the pointer reads and exchanges, so loading
 * and rendering run without holding it. initialize has to succeed before synthesize, and again
 * after a cleanup.
 */
#include "speech/TTS/Supertonic3/Supertonic3Manager.h"

#include "platform/text/FloatText.h"
#include "speech/Shared/JSONInteger.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/TTS/Shared/TtsComputeUnitPreset.h"
#include "speech/TTS/Supertonic3/Assets/Supertonic3FileReading.h"
#include "speech/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.h"
#include "speech/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.h"
#include "speech/TTS/Supertonic3/Supertonic3Error.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

namespace kelvane {

namespace {

// Reading, parsing and entry failures are all turned into unicodeIndexerLoadFailed, so a caller
// meets one kind whatever went wrong with the table.
std::vector<std::int64_t> readIndexer(const std::filesystem::path& file) {
    std::string text;
    try {
        text = Supertonic3FileReading::readWholeFile(file, ModelFileLimits::vocabulary);
    } catch (const std::exception& failure) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(failure.what());
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(error.what());
    }
    if (!document.is_array()) throw Supertonic3Error::unicodeIndexerLoadFailed("not a JSON array");
    std::vector<std::int64_t> indexer;
    indexer.reserve(document.size());
    for (const auto& value : document) {
        const auto id = jsonInteger(value);
        // The entries before this one have been pushed, so the size is the zero-based position of
        // the bad entry: for [5, "a"] the message names entry 1.
        if (!id)
            throw Supertonic3Error::unicodeIndexerLoadFailed("entry " + std::to_string(indexer.size()) + " is not a 64-bit integer");
        indexer.push_back(*id);
    }
    return indexer;
}

} // namespace

Supertonic3Manager::Supertonic3Manager(std::optional<std::filesystem::path> directory, tolvek::ml::MLComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), vectorEstimatorOption_(vectorEstimator) {}

std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                                                                          tolvek::ml::MLComputeUnits computeUnits,
                                                                          Supertonic3VectorEstimator vectorEstimator) {
    auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator);
    // If this throws, the error passes to the caller and the unique_ptr destroys the manager.
    manager->initialize();
    return manager;
}

bool Supertonic3Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    // The synthesizer is what synthesize needs, and it is set and reset under the same lock as
    // store_.
    return synthesizer_ != nullptr;
}

std::shared_ptr<Supertonic3ModelStore> Supertonic3Manager::store() const {
    std::lock_guard lock(mutex_);
    return store_;
}

void Supertonic3Manager::initialize() {
    if (isAvailable()) return;
    // Built in locals first: if loading or reading the indexer throws, the members are untouched
    // and the manager stays unavailable.
    auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
    store->loadIfNeeded();
    Supertonic3UnicodeProcessor processor(readIndexer(store->unicodeIndexerURL()));
    // The store pointer is copied here, not moved, because it is still to be published below.
    auto synthesizer = std::make_shared<const Supertonic3Synthesizer>(store, std::move(processor));
    {
        std::lock_guard lock(mutex_);
        store_ = std::move(store);
        synthesizer_ = std::move(synthesizer);
    }
    logger_.info(std::string("Supertonic-3 ready (compute units: ") + ttsComputeUnitsName(computeUnits_) + ")");
}

Supertonic3Manager::Result Supertonic3Manager::synthesize(const std::string& text, const std::string& language,
                                                          const Supertonic3VoiceStyle& style, std::int64_t totalSteps, float speed,
                                                          float silenceDuration, const Supertonic3LatentSampler::RandomSource& rng) {
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        // The copied pointer keeps the synthesizer object, and the store object it holds, alive to
        // the end of this call even when cleanup drops the members meanwhile.
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw Supertonic3Error::notInitialized();
    // The reported duration counts every gap's silence, so only a silence the output can
    // hold is accepted; a negative one inserts nothing and shortens the reported duration.
    if (!std::isfinite(silenceDuration) || static_cast<double>(silenceDuration) > Supertonic3LatentSampler::maxChunkSeconds)
        throw std::invalid_argument("silenceDuration " + tolvek::text::swiftText(silenceDuration) +
                                    " s is not a pause between chunks: at most " +
                                    std::to_string(static_cast<int>(Supertonic3LatentSampler::maxChunkSeconds)) + " s");

    // Chosen by exact code: "ja" and "ko" get 57 characters, any other code gets 70.
    const std::int64_t maxLen = Supertonic3Constants::cjkLanguages().count(language) ? Supertonic3Constants::maxChunkLengthCJK
                                                                                     : Supertonic3Constants::maxChunkLengthLatin;
    // A chunk is cut further when its normalised text holds more code points than the model
    // reads: the rest was never spoken.
    const std::vector<std::string> chunks = Supertonic3TextChunker::chunk(text, maxLen, [&language](const std::string& chunk) {
        // Measured on the encoded form, which depends on the language and may be longer than the
        // raw chunk, so the character limit alone is not enough.
        return Supertonic3UnicodeProcessor::encodedLength(chunk, language) <= Supertonic3Constants::textTFixed;
    });
    if (chunks.empty()) throw Supertonic3Error::emptyText();
    logger_.info("Synthesizing " + std::to_string(chunks.size()) + " chunk(s) from " + std::to_string(text.size()) + " bytes of text");

    const std::int64_t sampleRate = synthesizer->store()->config().ae.sampleRate;
    const double silenceSamples = static_cast<double>(silenceDuration) * static_cast<double>(sampleRate);
    // The fraction is cut off: 0.05 s at 44100 Hz gives 2205 samples. Testing for a positive value
    // first matters, since converting a negative double to an unsigned type is undefined.
    const std::size_t silence = silenceSamples > 0 ? static_cast<std::size_t>(silenceSamples) : 0;

    Result result;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // A throw here ends the whole call, and the chunks already rendered are dropped with
        // result.
        auto rendered = synthesizer->infer(chunks[i], language, style, totalSteps, speed, rng);
        // The first chunk has no pause before it and its buffer is taken over without a copy, so
        // three chunks get two pauses.
        if (i == 0) {
            result.samples = std::move(rendered.samples);
            result.duration = rendered.duration;
            continue;
        }
        result.samples.insert(result.samples.end(), silence, 0.0f);
        result.samples.insert(result.samples.end(), rendered.samples.begin(), rendered.samples.end());
        // Chunks of 2.0 s and 1.5 s with a pause of 0.05 s report 3.55 s.
        result.duration += rendered.duration + silenceDuration;
    }
    return result;
}

void Supertonic3Manager::cleanup() {
    std::shared_ptr<Supertonic3ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but unloaded after it is released, so other callers do not wait
        // for the unloading.
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    // The pointer is empty when nothing was initialized or a cleanup has already run, which makes
    // a repeated call harmless.
    if (store) store->unload();
}

} // namespace kelvane
