#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvane {

// Pronunciation lexicons of a synthesizer, loaded once and shared by its calls. Access runs
// one operation at a time.
class LexiconAssetCache {
public:
    struct State {
        std::unordered_map<std::string, std::vector<std::string>> wordToPhonemes;
        std::unordered_map<std::string, std::vector<std::string>> caseSensitiveWordToPhonemes;
        bool isLoaded = false;
    };

    // Runs `operation` on the state with no other operation running.
    template <class F>
    auto withState(F&& operation) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(operation)(state_);
    }

private:
    std::mutex mutex_;
    State state_;
};

} // namespace kelvane
