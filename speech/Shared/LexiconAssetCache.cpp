#include "speech/Shared/LexiconAssetCache.h"

#include "platform/io/FileInput.h"
#include "speech/TTS/Shared/TTSError.h"

#include <nlohmann/json.hpp>

namespace kelvane {

namespace fs = std::filesystem;

namespace {

// One map of the file with each word's tokens filtered by the allowed set.
LexiconAssetCache::Lexicon decodeMap(const nlohmann::json& payload, const char* key,
                                     const std::unordered_set<std::string>& allowedTokens) {
    const nlohmann::json& map = payload.at(key);
    if (!map.is_object()) throw std::runtime_error(std::string("the value of \"") + key + "\" is not an object");
    LexiconAssetCache::Lexicon lexicon;
    lexicon.reserve(map.size());
    for (const auto& [word, tokens] : map.items()) {
        if (!tokens.is_array()) throw std::runtime_error(std::string("an entry of \"") + key + "\" is not an array");
        std::vector<std::string>& kept = lexicon[word];
        for (const nlohmann::json& token : tokens) {
            if (!token.is_string()) throw std::runtime_error(std::string("an entry of \"") + key + "\" holds a non-string token");
            const std::string& text = token.get_ref<const std::string&>();
            if (allowedTokens.count(text)) kept.push_back(text);
        }
    }
    return lexicon;
}

} // namespace

const AppLogger& LexiconAssetCache::logger() {
    static const AppLogger log("LexiconAssetCache");
    return log;
}

void LexiconAssetCache::ensureLoaded(const fs::path& kokoroDirectory, const std::unordered_set<std::string>& allowedTokens) {
    std::lock_guard lock(mutex_);
    if (state_.isLoaded && !state_.caseSensitiveWordToPhonemes.empty()) return;
    const fs::path file = kokoroDirectory / fileName;
    if (!fs::exists(file)) throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");

    Lexicon lower, caseSensitive;
    try {
        const std::optional<std::string> bytes = tolvek::io::readWholeFile(file);
        if (!bytes) throw std::runtime_error("The file could not be read.");
        const nlohmann::json payload = nlohmann::json::parse(*bytes);
        if (!payload.is_object()) throw std::runtime_error("the file does not hold a JSON object");
        lower = decodeMap(payload, "lower", allowedTokens);
        caseSensitive = decodeMap(payload, "caseSensitive", allowedTokens);
    } catch (const std::exception& error) {
        // A file that can no longer be read or decoded empties the cache: what callers then
        // see matches the failure they were told of, not a lexicon of a file that is gone.
        state_ = State{};
        throw TTSError::processingFailed(std::string("Failed to load lexicon cache: ") + error.what());
    }
    if (lower.empty()) throw TTSError::processingFailed("us_lexicon_cache.json had no entries within the allowed token set");

    state_.wordToPhonemes = std::move(lower);
    state_.caseSensitiveWordToPhonemes = std::move(caseSensitive);
    state_.isLoaded = true;
    logger().info("Loaded lexicon cache: " + std::to_string(state_.wordToPhonemes.size()) + " entries");
}

LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() {
    std::lock_guard lock(mutex_);
    return {state_.wordToPhonemes, state_.caseSensitiveWordToPhonemes};
}

} // namespace kelvane
