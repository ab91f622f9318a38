/*
 * Turns text or IPA into audio samples by driving the model store, the phonemizer and the
 * synthesizer. Initialization publishes the store and synthesizer first and the phonemizer
 * afterwards, so IPA synthesis is usable before text synthesis. Text is phonemized and then takes
 * the IPA path, where it is chunked, mapped to symbol ids, synthesized chunk by chunk and joined
 * with silence. The shared state is one Components value, which is copied or swapped under the
 * mutex while the slow work runs outside it.
 */
#include "speech/TTS/Inflect/InflectManager.h"

#include "speech/Shared/LexiconAssetCache.h"
#include "speech/Shared/StringUtils.h"
#include "speech/TTS/G2P/G2PModel.h"
#include "speech/TTS/Inflect/Assets/InflectModelStore.h"
#include "speech/TTS/Inflect/InflectConstants.h"
#include "speech/TTS/Inflect/InflectError.h"
#include "speech/TTS/Inflect/InflectSymbols.h"
#include "speech/TTS/Inflect/Pipeline/InflectSynthesizer.h"
#include "speech/TTS/Shared/PhonemeChunker.h"
#include "speech/TTS/Shared/TtsComputeUnitPreset.h"
#include "speech/TTS/Shared/TtsText.h"
#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.h"
#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.h"

#include <unicode/utf8.h>

#include <cmath>
#include <unordered_set>
#include <utility>

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;

namespace {

// Every symbol scalar as a one-character UTF-8 text: 177 texts, the apostrophe once.
std::unordered_set<std::string> symbolTexts() {
    std::unordered_set<std::string> texts;
    for (const char32_t scalar : InflectSymbols::symbols()) {
        char bytes[U8_MAX_LENGTH];
        std::int32_t length = 0;
        // The macro writes without a bounds check and advances length; U8_MAX_LENGTH bytes hold
        // any one scalar. U+0251, for example, becomes the two bytes C9 91.
        U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(scalar));
        texts.emplace(bytes, static_cast<std::size_t>(length));
    }
    return texts;
}

} // namespace

InflectManager::InflectManager(InflectVariant variant, std::optional<fs::path> directory, MLComputeUnits computeUnits,
                               float noiseScale, float speed, G2PModel* g2p)
    : variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits), noiseScale_(noiseScale), speed_(speed),
      g2p_(g2p) {
    // Durations are divided by the speed: zero, negative or non-finite values would give
    // infinite, empty or undefined lengths.
    if (!std::isfinite(speed) || !(speed > 0.0f)) throw InflectError::inputProcessingFailed("speed must be positive and finite");
}

InflectManager::~InflectManager() = default;

std::unique_ptr<InflectManager> InflectManager::downloadAndCreate(InflectVariant variant, std::optional<fs::path> directory,
                                                                  MLComputeUnits computeUnits) {
    auto manager = std::make_unique<InflectManager>(variant, std::move(directory), computeUnits, InflectConstants::defaultNoiseScale,
                                                    InflectConstants::defaultSpeed);
    manager->initialize();
    return manager;
}

// Hands out a copy, so the shared_ptrs in it keep their objects alive after cleanup() has emptied
// the member.
InflectManager::Components InflectManager::components() const {
    std::lock_guard lock(mutex_);
    return components_;
}

std::shared_ptr<InflectModelStore> InflectManager::store() const { return components().store; }

bool InflectManager::hasPhonemizer() const { return components().phonemizer != nullptr; }

bool InflectManager::isAvailable() const { return components().synthesizer != nullptr; }

// Runs the front-end steps in order, and an exception from any of them ends the preparation;
// initialize() catches it and falls back to IPA only. The reference g2p is the resolved model,
// whereas the phonemizer receives the member pointer g2p_, which may be null to mean the
// process-wide one.
std::shared_ptr<const StyleTTS2Phonemizer> InflectManager::prepareFrontEnd(G2PModel& g2p) const {
    StyleTTS2ResourceDownloader::ensureG2PAssets(directory_);
    const fs::path kokoroDirectory = StyleTTS2ResourceDownloader::ensureLexiconCache();
    g2p.ensureModelsAvailable();
    LexiconAssetCache cache;
    cache.ensureLoaded(kokoroDirectory, symbolTexts());
    const auto lexicons = cache.lexicons();
    auto phonemizer = std::make_shared<const StyleTTS2Phonemizer>(lexicons.word, lexicons.caseSensitive, g2p_);
    logger_.info("Inflect " + variant_.rawValue() + " ready \u2014 lexicon " + std::to_string(lexicons.word.size()) +
                 " entries, compute " + ttsComputeUnitsName(computeUnits_));
    return phonemizer;
}

void InflectManager::initialize() {
    // Looks at the synthesizer alone, so after a failed front end another call does not retry it;
    // cleanup() has to run first.
    if (isAvailable()) return;
    auto store = std::make_shared<InflectModelStore>(variant_, directory_, computeUnits_);
    // Loading before anything is published means a failure here leaves the components as they
    // were, with no half-built store visible.
    store->loadIfNeeded();
    auto synthesizer = std::make_shared<const InflectSynthesizer>(store, variant_);
    {
        // From here IPA synthesis works. Until the front end is finished below, the phonemizer is
        // still null and synthesize() throws notInitialized.
        std::lock_guard lock(mutex_);
        components_.store = store;
        components_.synthesizer = synthesizer;
    }

    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    std::optional<std::string> failure;
    try {
        phonemizer = prepareFrontEnd(g2p_ ? *g2p_ : G2PModel::shared());
    } catch (const std::exception& error) {
        const std::string description = error.what();
        logger_.warning("English frontend load failed (" + description +
                        "); text synthesis unavailable, use synthesize(ipa:). Detail: " + description);
        phonemizer = std::make_shared<const StyleTTS2Phonemizer>(StyleTTS2Phonemizer::Lexicon{}, StyleTTS2Phonemizer::Lexicon{}, g2p_);
        failure = description;
    }
    std::lock_guard lock(mutex_);
    // Comparing pointers, not testing for null, also covers a cleanup followed by another
    // initialize(): this phonemizer must not be attached to components it was not prepared for.
    if (components_.synthesizer != synthesizer) return; // a cleanup came in between
    components_.phonemizer = std::move(phonemizer);
    components_.frontEndFailure = std::move(failure);
}

std::vector<float> InflectManager::synthesize(const std::string& text, std::uint64_t noiseSeed) {
    // One copy serves both checks, so the phonemizer and its failure reason come from the same
    // state.
    const Components current = components();
    if (!current.phonemizer) throw InflectError::notInitialized();
    // A phonemizer over empty maps would speak letters or nothing; say why instead.
    if (current.frontEndFailure) throw InflectError::phonemizationFailed("English front end unavailable: " + *current.frontEndFailure);
    std::string ipa;
    try {
        ipa = current.phonemizer->phonemize(text);
    } catch (const std::exception& error) {
        throw InflectError::phonemizationFailed(error.what());
    }
    // The IPA path takes its own copy of the components, so a cleanup() during phonemization ends
    // in notInitialized here.
    return synthesizeIPA(ipa, noiseSeed);
}

std::vector<float> InflectManager::synthesizeIPA(const std::string& ipa, std::uint64_t noiseSeed) {
    const auto synthesizer = components().synthesizer;
    if (!synthesizer) throw InflectError::notInitialized();
    const auto chunks =
        PhonemeChunker::chunk(ipa, InflectConstants::maxPhonemeChunkChars, PhonemeChunker::defaultBoundaryPunctuation());
    if (chunks.empty()) throw InflectError::inputProcessingFailed("no speakable phonemes in input");

    std::vector<float> output;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const auto ids = InflectSymbols::intersperse(InflectSymbols::sequence(chunks[k]));
        // Interspersing n ids gives 2n + 1, so a chunk with no known symbol yields a single blank
        // and is skipped, while one symbol already yields 3 ids.
        if (ids.size() < 2) continue;
        // The pause belongs to the chunk before, even when that chunk was skipped.
        if (k > 0) output.insert(output.end(), static_cast<std::size_t>(pauseSamples(chunks[k - 1])), 0.0f);
        // The seed follows the chunk's index, skipped chunks included: with seed 7, chunk 2 uses 9
        // even if chunk 1 was skipped.
        const auto samples = synthesizer->synthesize(ids, noiseScale_, speed_, noiseSeed + static_cast<std::uint64_t>(k));
        output.insert(output.end(), samples.begin(), samples.end());
    }
    // Reached with nothing when, for instance, no chunk contained a known symbol.
    if (output.empty()) throw InflectError::inputProcessingFailed("synthesis produced no audio");
    return output;
}

void InflectManager::cleanup() {
    Components dropped;
    {
        std::lock_guard lock(mutex_);
        // Swapping under the lock makes isAvailable() false at once. The unload happens after
        // release because it waits for the store's own lock, which a bucket load may hold for a
        // while.
        dropped = std::exchange(components_, Components{});
    }
    // The synthesizer was built on this same store, so a synthesis still running on its own copy
    // is affected by the unload too.
    if (dropped.store) dropped.store->unload();
}

// The counts are samples at 24 kHz: 6720 is 280 ms, 5280 is 220 ms and the default 1920 is 80 ms.
// A chunk ending in "? " is trimmed first and gets 6720; an empty or blank one gets the default.
std::int64_t InflectManager::pauseSamples(std::string_view afterChunk) {
    const auto characters = StringUtils::characters(TtsText::trimmingSpacesAndTabs(afterChunk));
    if (characters.empty()) return 1920;
    const std::string& last = characters.back();
    if (last == "?") return 6720;
    if (last == "!") return 5760;
    if (last == ".") return 5280;
    if (last == ";") return 3840;
    if (last == ":") return 3120;
    if (last == ",") return 2160;
    return 1920;
}

} // namespace kelvane
