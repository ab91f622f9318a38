#include "speech/Shared/LexiconAssetCache.h"

#include "platform/io/FileInput.h"
#include "speech/Shared/ModelFileLimits.h"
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

    // One open that never waits (a named pipe under the file's name would otherwise hold the
    // lock, and every caller behind it, until something wrote to it) and one size limit.
    tolvek::io::FileReadFailure failure;
    const std::optional<std::string> bytes = tolvek::io::readWholeFile(file, ModelFileLimits::lexicon, &failure);
    const bool missing = !bytes && failure.stage == tolvek::io::FileReadFailure::Stage::open &&
                         (failure.reason == std::errc::no_such_file_or_directory || failure.reason == std::errc::not_a_directory);
    if (missing) throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");

    Lexicon lower, caseSensitive;
    try {
        // A folder that can no longer be searched, anything but a regular file in the file's
        // place and a file larger than any lexicon are files that cannot be read.
        if (!bytes) throw std::runtime_error(failure.description);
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
