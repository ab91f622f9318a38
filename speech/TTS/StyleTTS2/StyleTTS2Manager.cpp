/*
 * Turns text, IPA or token ids plus a reference voice into audio samples. initialize() builds a
 * model store, a phonemizer, a mel extractor and a synthesizer and publishes them in components_,
 * which the mutex guards. A synthesis call copies the shared pointers it needs under that lock and
 * works on the copies without it. Text is phonemized, chunked and encoded to ids, IPA is only
 * encoded, and both then run with the mel of the reference. cleanup() empties the shared set,
 * after which synthesis throws notInitialized until initialize() has run again.
 */
#include "speech/TTS/StyleTTS2/StyleTTS2Manager.h"

#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/LexiconAssetCache.h"
#include "speech/TTS/G2P/G2PModel.h"
#include "speech/TTS/Shared/PhonemeChunker.h"
#include "speech/TTS/Shared/TtsComputeUnitPreset.h"
#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.h"
#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.h"
#include "speech/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.h"
#include "speech/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.h"
#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.h"
#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Constants.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"

#include <unordered_set>

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;

namespace {

// The reference points into the object the shared_ptr owns, so the caller must hold that pointer
// in a named local for as long as it uses the result. Passing components().phonemizer directly
// would leave only the manager's own copy to keep the object alive, and a concurrent cleanup()
// could drop that.
template <class T>
const T& require(const std::shared_ptr<T>& component) {
    if (!component) throw StyleTTS2Error::notInitialized();
    return *component;
}

} // namespace

// Loads nothing. The g2p pointer is stored without ownership, so a model passed in must outlive
// the manager's use of it.
StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory, MLComputeUnits computeUnits, G2PModel* g2p)
    : directory_(std::move(directory)), computeUnits_(computeUnits), g2p_(g2p) {}

StyleTTS2Manager::~StyleTTS2Manager() = default;

std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                      MLComputeUnits computeUnits) {
    auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
    // If this throws, the unique_ptr destroys the half-ready manager and the caller gets only the
    // exception.
    manager->initialize();
    return manager;
}

// Copies all four pointers under one lock. The copy is a consistent snapshot and keeps its objects
// alive even when cleanup() empties components_ a moment later.
StyleTTS2Manager::Components StyleTTS2Manager::components() const {
    std::lock_guard lock(mutex_);
    return components_;
}

std::shared_ptr<StyleTTS2ModelStore> StyleTTS2Manager::store() const { return components().store; }

// The synthesizer serves as the ready flag because initialize() sets it in its last step; store()
// can already be non-null while this is still false.
bool StyleTTS2Manager::isAvailable() const { return components().synthesizer != nullptr; }

void StyleTTS2Manager::initialize() {
    if (isAvailable()) return;
    logger_.info("StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML for OOV. "
                 "Pass IPA directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
    auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
    // Loading comes before publishing, so a store whose load throws never reaches components_.
    store->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        components_.store = store;
    }
    StyleTTS2ResourceDownloader::ensureG2PAssets(directory_);
    // Outside the try below: a failure to obtain the lexicon files ends initialize(), while a
    // failure to load them only costs the lexicon.
    const fs::path kokoroDirectory = StyleTTS2ResourceDownloader::ensureLexiconCache();
    G2PModel& g2p = g2p_ ? *g2p_ : G2PModel::shared();
    g2p.ensureModelsAvailable();

    const auto& symbols = StyleTTS2TextCleaner::symbols();
    // Taken from the text cleaner that later encodes the phonemes, so that lexicon and encoder
    // work from one symbol set.
    const std::unordered_set<std::string> allowedTokens(symbols.begin(), symbols.end());
    LexiconAssetCache lexiconCache;
    LexiconAssetCache::Lexicons lexicons;
    try {
        lexiconCache.ensureLoaded(kokoroDirectory, allowedTokens);
        lexicons = lexiconCache.lexicons();
        logger_.info("Loaded Misaki lexicon cache: " + std::to_string(lexicons.word.size()) + " lower entries, " +
                     std::to_string(lexicons.caseSensitive.size()) + " case-sensitive entries");
    } catch (const std::exception& error) {
        logger_.warning(std::string("Lexicon cache load failed (") + error.what() + "); falling back to G2P-only path");
        // Clears both maps, so nothing from a failed attempt is passed on and words are left to
        // the G2P model.
        lexicons = {};
    }

    auto phonemizer = std::make_shared<const StyleTTS2Phonemizer>(lexicons.word, lexicons.caseSensitive, g2p_);
    auto melExtractor = std::make_shared<const StyleTTS2MelExtractor>(
        StyleTTS2Constants::melNFFT, StyleTTS2Constants::melWinLength, StyleTTS2Constants::melHopLength, StyleTTS2Constants::melNMels,
        StyleTTS2Constants::melFilterSampleRate, StyleTTS2Constants::melLogMean, StyleTTS2Constants::melLogStd,
        StyleTTS2Constants::melLogEpsilon);
    // Shares ownership of the local store, so the models' store lives at least as long as any
    // synthesizer copy still in use.
    auto synthesizer = std::make_shared<StyleTTS2Synthesizer>(store);
    {
        // One lock for the three assignments: a snapshot sees either none or all of them, never a
        // synthesizer without its phonemizer.
        std::lock_guard lock(mutex_);
        components_.phonemizer = std::move(phonemizer);
        components_.melExtractor = std::move(melExtractor);
        components_.synthesizer = std::move(synthesizer);
    }
    logger_.info("StyleTTS2 ready (compute units: " + ttsComputeUnitsName(computeUnits_) + ")");
}

// Decodes and resamples the file to the engine's rate, then computes its mel. Only errors of the
// audio step are turned into unsupportedReferenceAudio; those of the extractor pass unchanged.
StyleTTS2Manager::ReferenceMel StyleTTS2Manager::loadReference(const StyleTTS2MelExtractor& extractor, const fs::path& url,
                                                               bool requireFrames) const {
    std::vector<float> audio;
    try {
        audio = AudioConverter(static_cast<double>(StyleTTS2Constants::sampleRate)).resampleAudioFile(url.string());
    } catch (const std::exception& error) {
        throw StyleTTS2Error::unsupportedReferenceAudio(error.what());
    }
    auto result = extractor.compute(audio);
    // Synthesis needs at least one frame. With 0 frames the synthesis calls throw here, while
    // referenceMel() passes false and returns the result with frames 0.
    if (requireFrames && result.frames <= 0)
        throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + url.filename().string() + " yielded 0 mel frames");
    return {std::move(result.mel), result.frames};
}

// The whole text is phonemized before it is cut, so chunk limits count phoneme characters, not
// letters of the input.
std::vector<float> StyleTTS2Manager::synthesize(const std::string& text, const fs::path& referenceAudioURL, float alpha, float beta,
                                                std::uint64_t noiseSeed) {
    const auto phonemizer = components().phonemizer;
    const std::string ipa = require(phonemizer).phonemize(text);
    const auto chunks =
        PhonemeChunker::chunk(ipa, StyleTTS2Constants::maxPhonemeChunkChars(), PhonemeChunker::defaultBoundaryPunctuation());
    // Covers no chunks as well as one, which is why the full ipa is encoded here and not
    // chunks[0].
    if (chunks.size() < 2) {
        const auto ids = StyleTTS2TextCleaner::encode(ipa, true);
        // A single snapshot supplies both parts and keeps the extractor reference valid. The
        // synthesizer is checked before the audio is read, so an uninitialized manager fails
        // without decoding the file.
        const Components current = components();
        const auto& extractor = require(current.melExtractor);
        if (!current.synthesizer) throw StyleTTS2Error::notInitialized();
        const auto reference = loadReference(extractor, referenceAudioURL, true);
        return current.synthesizer->synthesize(ids, reference.mel, reference.frames, alpha, beta, noiseSeed);
    }
    const auto melExtractor = components().melExtractor;
    // Loaded once before the loop, so the chunks share one voice and the file is decoded a single
    // time.
    const auto reference = loadReference(require(melExtractor), referenceAudioURL, true);
    std::vector<float> samples;
    for (const auto& chunk : chunks) {
        const auto ids = StyleTTS2TextCleaner::encode(chunk, true);
        // Fetched anew for each chunk, so a cleanup() between two chunks stops the loop here; the
        // exception discards the samples gathered so far.
        const auto synthesizer = components().synthesizer;
        if (!synthesizer) throw StyleTTS2Error::notInitialized();
        // Each chunk starts from the same seed, which keeps the call repeatable for equal input.
        const auto part = synthesizer->synthesize(ids, reference.mel, reference.frames, alpha, beta, noiseSeed);
        // Appended in text order with nothing between: parts of 24000 and 12000 samples give
        // 36000, or 1.5 s at 24 kHz.
        samples.insert(samples.end(), part.begin(), part.end());
    }
    return samples;
}

// Does not chunk, unlike the text call: the whole IPA becomes one id sequence, so a caller with
// long input must split it first.
std::vector<float> StyleTTS2Manager::synthesizeIPA(const std::string& ipa, const fs::path& referenceAudioURL, float alpha, float beta,
                                                   std::uint64_t noiseSeed) {
    return synthesize(StyleTTS2TextCleaner::encode(ipa, true), referenceAudioURL, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(const std::vector<std::int32_t>& tokenIds, const fs::path& referenceAudioURL,
                                                float alpha, float beta, std::uint64_t noiseSeed) {
    const Components current = components();
    const auto& extractor = require(current.melExtractor);
    if (!current.synthesizer) throw StyleTTS2Error::notInitialized();
    const auto reference = loadReference(extractor, referenceAudioURL, true);
    return current.synthesizer->synthesize(tokenIds, reference.mel, reference.frames, alpha, beta, noiseSeed);
}

// Needs only the synthesizer, as the mel is ready. The frame count is passed on without a check
// here and must fit the vector: 200 frames of 80 bins are 16000 values.
std::vector<float> StyleTTS2Manager::synthesize(const std::vector<std::int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                                std::int64_t referenceMelFrames, float alpha, float beta, std::uint64_t noiseSeed) {
    const auto synthesizer = components().synthesizer;
    if (!synthesizer) throw StyleTTS2Error::notInitialized();
    return synthesizer->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed);
}

StyleTTS2Manager::ReferenceMel StyleTTS2Manager::referenceMel(const fs::path& referenceAudioURL) const {
    const auto melExtractor = components().melExtractor;
    return loadReference(require(melExtractor), referenceAudioURL, false);
}

void StyleTTS2Manager::cleanup() {
    Components dropped;
    {
        std::lock_guard lock(mutex_);
        // Swapping first makes new calls see an empty set at once, and unloading after the lock is
        // released keeps them from waiting for it. A second cleanup() finds no store and does
        // nothing.
        dropped = std::exchange(components_, Components{});
    }
    if (dropped.store) dropped.store->unload();
}

} // namespace kelvane
