/*
 * Fronts one model store with calls for synthesis, streaming, sessions and voice cloning.
 * Synthesis and session calls first pass a readiness check under the mutex, then hold a Scope
 * built from the store while the synthesizer runs; the mutex is already released by then, so long
 * work does not block other callers. The mutex guards just the ready flag and the default voice.
 * Cloning and voice-file calls skip the readiness check and go to the store or the voice cloner
 * directly.
 */
#include "speech/TTS/PocketTTS/PocketTtsManager.h"

#include "speech/Shared/AtomicFile.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.h"

namespace kelvane {

namespace fs = std::filesystem;
using Scope = PocketTtsSynthesizer::Context::Scope;

// The ready flag starts false, so synthesis calls throw until initialize() has succeeded.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language, std::optional<fs::path> directory,
                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement)
    : modelStore_(std::make_shared<PocketTtsModelStore>(language, std::move(directory), precision, placement)),
      defaultVoice_(std::move(defaultVoice)), language_(language) {}

bool PocketTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

void PocketTtsManager::initialize() {
    // Loading runs outside the mutex, so isAvailable() can answer meanwhile. If it throws, the
    // flag is not set by this call.
    modelStore_->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        isInitialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
}

// Tells only the state at this moment: a cleanup() right afterwards does not stop the operation
// that has just passed.
void PocketTtsManager::requireReady() const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

// Checks the flag and picks the voice under one lock, then returns a copy, so a concurrent
// setDefaultVoice() cannot change the name midway. A given name is used as it stands, even an
// empty one; only an absent one selects the default.
std::string PocketTtsManager::readyVoice(const std::optional<std::string>& voice) const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
    return voice ? *voice : defaultVoice_;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                                       float temperature, bool deEss, int maxTokensPerChunk) {
    return synthesizeDetailed(text, voice, temperature, deEss, maxTokensPerChunk).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                                                       bool deEss, int maxTokensPerChunk) {
    requireReady();
    // The store is not an argument of the synthesizer call. The Scope made from it must come
    // first, and it lives until the result has been built.
    Scope scope(modelStore_);
    return PocketTtsSynthesizer::synthesize(text, voiceData, temperature, std::nullopt, deEss, maxTokensPerChunk, language_).audio;
}

PocketTtsSynthesizer::SynthesisResult PocketTtsManager::synthesizeDetailed(const std::string& text,
                                                                           const std::optional<std::string>& voice, float temperature,
                                                                           bool deEss, int maxTokensPerChunk) {
    const std::string name = readyVoice(voice);
    Scope scope(modelStore_);
    return PocketTtsSynthesizer::synthesize(text, name, temperature, std::nullopt, deEss, maxTokensPerChunk, language_);
}

PocketTtsSynthesizer::FrameStream PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                                        const std::optional<std::string>& voice, float temperature,
                                                                        int maxTokensPerChunk) {
    const std::string name = readyVoice(voice);
    // Covers only the creation of the stream: it ends on return, before the caller reads any
    // frames.
    Scope scope(modelStore_);
    return PocketTtsSynthesizer::synthesizeStreaming(text, name, temperature, std::nullopt, maxTokensPerChunk, language_);
}

PocketTtsSynthesizer::FrameStream PocketTtsManager::synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                                        float temperature, int maxTokensPerChunk) {
    requireReady();
    Scope scope(modelStore_);
    return PocketTtsSynthesizer::synthesizeStreaming(text, voiceData, temperature, std::nullopt, maxTokensPerChunk, language_);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const std::optional<std::string>& voice, float temperature,
                                                                std::optional<std::uint64_t> seed) {
    const std::string name = readyVoice(voice);
    // A named voice is resolved to its data here, so both overloads create the session from voice
    // data. An error in this lookup leaves before a Scope exists.
    const PocketTtsVoiceData voiceData = modelStore_->voiceData(name);
    Scope scope(modelStore_);
    return PocketTtsSynthesizer::makeSession(voiceData, temperature, seed, language_);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                                std::optional<std::uint64_t> seed) {
    requireReady();
    Scope scope(modelStore_);
    return PocketTtsSynthesizer::makeSession(voiceData, temperature, seed, language_);
}

void PocketTtsManager::synthesizeToFile(const std::string& text, const fs::path& outputURL, const std::optional<std::string>& voice,
                                        float temperature, bool deEss, int maxTokensPerChunk) {
    const auto data = synthesize(text, voice, temperature, deEss, maxTokensPerChunk);
    // The view borrows the bytes of `data` without copying, so `data` has to outlive this call.
    writeFileAtomically(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), outputURL, 0600);
    logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

// Affects calls that read the default later; operations already past readyVoice() keep their own
// copy. The name is not looked up here.
void PocketTtsManager::setDefaultVoice(const std::string& voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = voice;
}

// Only clears the ready flag. The manager keeps its reference to the store, running operations
// continue, and later synthesis calls throw until initialize() is called again.
void PocketTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    isInitialized_ = false;
}

bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

// Does not need initialize(): the encoder is requested from the store on each call, and that must
// precede the cloning itself.
PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioURL) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(audioURL);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::vector<float>& samples) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples);
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const fs::path& url) const {
    PocketTtsVoiceCloner::saveVoice(voice, url);
}

// If saving fails the exception propagates and the cloned voice is lost to the caller;
// cloneVoice() followed by saveClonedVoice() keeps it in hand.
PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const fs::path& audioURL, const fs::path& outputURL) {
    PocketTtsVoiceData voice = cloneVoice(audioURL);
    PocketTtsVoiceCloner::saveVoice(voice, outputURL);
    return voice;
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const fs::path& url) const { return PocketTtsVoiceCloner::loadVoice(url); }

} // namespace kelvane
