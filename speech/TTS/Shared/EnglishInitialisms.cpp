#include "speech/TTS/Shared/EnglishInitialisms.h"

namespace kelvane::EnglishInitialisms {

const std::set<std::string>& letterNameOverrides() {
    static const std::set<std::string> overrides = {"AI", "US"};
    return overrides;
}

bool isCandidate(const std::string& token) {
    // Each A to Z is one byte, one scalar and one character, and any other byte belongs to
    // a character that is not one of them: the byte count is the character count here.
    if (token.size() < 2 || token.size() > 5) return false;
    for (const char c : token) {
        if (c < 'A' || c > 'Z') return false;
    }
    return true;
}

} // namespace kelvane::EnglishInitialisms
