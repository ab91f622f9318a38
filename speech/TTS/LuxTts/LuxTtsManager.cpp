/*
 * Turns text, phonemes or token ids, plus a prompt recording, into speech. The entry points feed
 * one another: text becomes phonemes, phonemes become token ids, and run loads the prompt audio
 * and calls the synthesizer. initialize has to succeed first, or synthesis throws notInitialized.
 * The mutex guards only the shared pointers, which are copied out so that loading and synthesis
 * run without it.
 */
#include "speech/TTS/LuxTts/LuxTtsManager.h"

#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/TTS/LuxTts/G2p/LuxTtsG2p.h"
#include "speech/TTS/LuxTts/LuxTtsConstants.h"
#include "speech/TTS/LuxTts/LuxTtsError.h"
#include "speech/TTS/LuxTts/LuxTtsModelStore.h"

namespace kelvane {

namespace fs = std::filesystem;

LuxTtsManager::LuxTtsManager(std::optional<fs::path> directory, std::string variant,
                             std::optional<tolvek::ml::MLComputeUnits> computeUnitsOverride)
    : directory_(std::move(directory)), variant_(std::move(variant)), computeUnitsOverride_(computeUnitsOverride) {
    // Tests the member, because the parameter has already been moved from.
    requireLuxTtsVariant(variant_);
}

LuxTtsManager::LuxTtsManager(std::optional<fs::path> directory)
    : LuxTtsManager(std::move(directory), ModelNames::LuxTts::defaultVariant()) {}

LuxTtsManager::~LuxTtsManager() = default;

std::unique_ptr<LuxTtsManager> LuxTtsManager::downloadAndCreate(std::optional<fs::path> cacheDirectory, std::string variant,
                                                                std::optional<tolvek::ml::MLComputeUnits> computeUnitsOverride) {
    auto manager = std::make_unique<LuxTtsManager>(std::move(cacheDirectory), std::move(variant), computeUnitsOverride);
    // If this throws, the unique_ptr destroys the half-ready manager and the caller sees the
    // exception.
    manager->initialize();
    return manager;
}

bool LuxTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

std::shared_ptr<LuxTtsModelStore> LuxTtsManager::store() const {
    std::lock_guard lock(mutex_);
    return store_;
}

bool LuxTtsManager::hasG2p() const {
    std::lock_guard lock(mutex_);
    return g2p_ != nullptr;
}

std::shared_ptr<LuxTtsSynthesizer> LuxTtsManager::currentSynthesizer() const {
    std::lock_guard lock(mutex_);
    return synthesizer_;
}

void LuxTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
    if (isAvailable()) return;
    auto store = std::make_shared<LuxTtsModelStore>(directory_, variant_, computeUnitsOverride_);
    // Runs before anything is published: if it throws, both members stay empty, isAvailable()
    // remains false and initialize can be called again.
    store->loadIfNeeded(progressHandler);
    auto synthesizer = std::make_shared<LuxTtsSynthesizer>(AppLogger("LuxTtsSynthesizer"), store);
    {
        std::lock_guard lock(mutex_);
        store_ = std::move(store);
        synthesizer_ = std::move(synthesizer);
    }
    logger_.info("LuxTTS ready (variant: " + variant_ + ")");
}

std::shared_ptr<const LuxTtsG2p> LuxTtsManager::englishG2p() {
    {
        std::lock_guard lock(mutex_);
        if (g2p_) return g2p_;
    }
    // Built without the lock, so other calls do not wait for the construction. If two threads get
    // here together, the first to store its object wins, the other's is dropped, and both return
    // the same one.
    auto g2p = std::make_shared<const LuxTtsG2p>();
    std::lock_guard lock(mutex_);
    if (!g2p_) g2p_ = std::move(g2p);
    return g2p_;
}

LuxTtsSynthesisResult LuxTtsManager::run(const std::shared_ptr<LuxTtsSynthesizer>& synthesizer,
                                         const std::vector<std::int64_t>& textIds, const fs::path& promptAudio,
                                         const std::vector<std::int64_t>& promptIds, float speed, std::uint64_t seed) const {
    // Null before initialize and after cleanup; tested first so that no audio is decoded in vain.
    if (!synthesizer) throw LuxTtsError::notInitialized();
    std::vector<float> samples;
    try {
        // Resamples to 24000 Hz, the rate the mel filterbank is built for. Any standard exception
        // on the way becomes invalidPromptAudio with the path in its message.
        samples = AudioConverter(static_cast<double>(LuxTtsConstants::melSampleRate)).resampleAudioFile(promptAudio.string());
    } catch (const std::exception& error) {
        throw LuxTtsError::invalidPromptAudio("cannot load " + promptAudio.string() + ": " + error.what());
    }
    // The prompt ids come first here but second in run's own parameters. Both vectors have the
    // same type, so a swap would still compile.
    return synthesizer->synthesize(promptIds, textIds, std::move(samples), speed, seed);
}

LuxTtsSynthesisResult LuxTtsManager::synthesize(const std::string& text, const fs::path& promptAudio, const std::string& promptText,
                                                float speed, std::uint64_t seed) {
    // Fails before the G2P is built. synthesizePhonemes looks at the store again, since a cleanup
    // may come in between.
    if (!store()) throw LuxTtsError::notInitialized();
    const auto g2p = englishG2p();
    const std::string phonemes = g2p->phonemize(text);
    const std::string promptPhonemes = g2p->phonemize(promptText);
    return synthesizePhonemes(phonemes, promptAudio, promptPhonemes, speed, seed);
}

LuxTtsSynthesisResult LuxTtsManager::synthesizePhonemes(const std::string& phonemes, const fs::path& promptAudio,
                                                        const std::string& promptPhonemes, float speed, std::uint64_t seed) {
    const auto store = this->store();
    if (!store) throw LuxTtsError::notInitialized();
    const auto tokenizer = store->tokenizer();
    const auto textIds = tokenizer->tokenIds(std::string_view(phonemes));
    const auto promptIds = tokenizer->tokenIds(std::string_view(promptPhonemes));
    return run(currentSynthesizer(), textIds, promptAudio, promptIds, speed, seed);
}

LuxTtsSynthesisResult LuxTtsManager::synthesizeTokenIds(const std::vector<std::int64_t>& tokenIds, const fs::path& promptAudio,
                                                        const std::vector<std::int64_t>& promptTokenIds, float speed,
                                                        std::uint64_t seed) {
    return run(currentSynthesizer(), tokenIds, promptAudio, promptTokenIds, speed, seed);
}

void LuxTtsManager::cleanup() {
    std::shared_ptr<LuxTtsModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    // Called after the manager's lock is released, because unload waits for the store's own mutex,
    // which is held during a vocoder load; isAvailable() and the other accessors need not wait
    // with it.
    if (store) store->unload();
}

} // namespace kelvane
