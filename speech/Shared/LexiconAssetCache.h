#pragma once

#include "speech/Shared/AppLogger.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kelvane {

// The English word-to-phoneme lexicon of a synthesizer, read once from
// "us_lexicon_cache.json" in the model folder and shared by its calls:
//
//   {"lower": {"hello": ["h", "ə", ...], ...}, "caseSensitive": {"US": [...], ...}}
//
// Both keys are required; further keys are ignored. Only reads, never writes. Access runs one
// operation at a time.
class LexiconAssetCache {
public:
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;

    struct State {
        Lexicon wordToPhonemes;
        Lexicon caseSensitiveWordToPhonemes;
        bool isLoaded = false;
    };

    struct Lexicons {
        Lexicon word;          // lower-case words
        Lexicon caseSensitive; // spellings whose case matters
    };

    static constexpr const char* fileName = "us_lexicon_cache.json";

    // Loads the file of `kokoroDirectory` unless a load already gave a non-empty
    // case-sensitive map. Each word keeps, in order, only the tokens in `allowedTokens`
    // (possibly none; the word stays). Throws TTSError.processingFailed, and nothing else,
    // when the file is missing, cannot be read or decoded, or its "lower" map is empty. A
    // file that cannot be read or decoded also empties both maps and clears the loaded flag,
    // even after an earlier load; that includes a folder that can no longer be searched, a
    // named pipe, device or folder in the file's place (refused at once, never waited on)
    // and a file larger than any lexicon (ModelFileLimits::lexicon). A missing file or an
    // empty "lower" map leaves the state as it was.
    void ensureLoaded(const std::filesystem::path& kokoroDirectory, const std::unordered_set<std::string>& allowedTokens);

    // The current maps; both empty before a successful load.
    Lexicons lexicons();

    // Runs `operation` on the state with no other operation running.
    template <class F>
    auto withState(F&& operation) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(operation)(state_);
    }

    static const AppLogger& logger();

private:
    std::mutex mutex_;
    State state_;
};

} // namespace kelvane
