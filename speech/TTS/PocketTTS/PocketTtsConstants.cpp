/*
 * Maps each language pack to its text name, repository path and layer count.
 */
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"

namespace kelvane {

std::string rawValue(PocketTtsLanguage language) {
    switch (language) {
    case PocketTtsLanguage::english: return "english";
    case PocketTtsLanguage::french24L: return "french_24l";
    case PocketTtsLanguage::german: return "german";
    case PocketTtsLanguage::german24L: return "german_24l";
    case PocketTtsLanguage::italian: return "italian";
    case PocketTtsLanguage::italian24L: return "italian_24l";
    case PocketTtsLanguage::portuguese: return "portuguese";
    case PocketTtsLanguage::portuguese24L: return "portuguese_24l";
    case PocketTtsLanguage::spanish: return "spanish";
    case PocketTtsLanguage::spanish24L: return "spanish_24l";
    }
    // Reached only by a value outside the enumerators, since each named case returns above.
    return "english";
}

// Searches through rawValue itself, so parsing and printing cannot drift apart.
std::optional<PocketTtsLanguage> pocketTtsLanguage(std::string_view text) {
    for (PocketTtsLanguage language : PocketTtsLanguages::allCases)
        if (rawValue(language) == text) return language;
    return std::nullopt;
}

std::string repoSubdirectory(PocketTtsLanguage language) { return "v2.1/" + rawValue(language); }

int transformerLayers(PocketTtsLanguage language) {
    switch (language) {
    case PocketTtsLanguage::english:
    case PocketTtsLanguage::german:
    case PocketTtsLanguage::italian:
    case PocketTtsLanguage::portuguese:
    case PocketTtsLanguage::spanish: return 6;
    // The five 24L packs. A language newly added to the enum also lands here, so a 6-layer one
    // must be listed above.
    default: return 24;
    }
}

} // namespace kelvane
