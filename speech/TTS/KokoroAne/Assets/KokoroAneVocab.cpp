/*
 * Builds the table from phoneme character to model id out of a JSON file and uses it to turn
 * phoneme text into id sequences. Loading, encoding and lookup all split their text with
 * StringUtils::graphemeClusters, so keys and queries take the same form; changing one side alone
 * would make lookups miss.
 */
#include "speech/TTS/KokoroAne/Assets/KokoroAneVocab.h"

#include "platform/io/FileInput.h"
#include "speech/Shared/JSONInteger.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/Shared/StringUtils.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinText.h"
#include "speech/TTS/KokoroAne/KokoroAneConstants.h"
#include "speech/TTS/Shared/KokoroAneError.h"

#include <nlohmann/json.hpp>
#include <unicode/unistr.h>

#include <optional>

namespace kelvane {

KokoroAneVocab KokoroAneVocab::load(const std::filesystem::path& file) {
    // Tested first so that a missing file gets its own error instead of a general read failure.
    if (!std::filesystem::exists(file)) throw KokoroAneError::vocabMissing(file);
    const nlohmann::json document = nlohmann::json::parse(tolvek::io::readWholeFileOrThrow(file, ModelFileLimits::vocabulary));
    if (!document.is_object()) throw KokoroAneError::vocabParseFailed(file, "expected top-level JSON object");
    Map entries;
    entries.reserve(document.size());
    for (const auto& [name, value] : document.items()) {
        const auto clusters = StringUtils::graphemeClusters(name);
        if (clusters.size() != 1) continue;
        // Names that differ only in composition share one key, and the one visited later wins.
        if (const auto id = jsonInteger32(value)) entries[clusters.front()] = *id;
    }
    return KokoroAneVocab(std::move(entries));
}

std::vector<std::int32_t> KokoroAneVocab::encode(std::string_view phonemes) const {
    const auto clusters = StringUtils::graphemeClusters(phonemes);
    // Counts characters before unknown ones are dropped, so 511 unknown characters still throw. At
    // the limit of 510 the result has at most 512 ids.
    if (clusters.size() > static_cast<std::size_t>(KokoroAneConstants::maxPhonemeLength))
        throw KokoroAneError::phonemeSequenceTooLong(static_cast<std::int64_t>(clusters.size()));
    std::vector<std::int32_t> ids;
    ids.reserve(clusters.size() + 2);
    // Empty text therefore gives just BOS and EOS.
    ids.push_back(KokoroAneConstants::bosTokenId);
    for (const auto& cluster : clusters) {
        if (const auto found = map.find(cluster); found != map.end()) ids.push_back(found->second);
    }
    ids.push_back(KokoroAneConstants::eosTokenId);
    return ids;
}

const std::int32_t* KokoroAneVocab::find(std::string_view character) const {
    const auto clusters = StringUtils::graphemeClusters(character);
    if (clusters.size() != 1) return nullptr;
    const auto found = map.find(clusters.front());
    // The pointer leads into the map and holds only while this object lives and its map is
    // unchanged.
    return found == map.end() ? nullptr : &found->second;
}

std::vector<std::string> KokoroAneVocab::characters() const {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    // The order is that of the hash map, hence unspecified.
    for (const auto& entry : map) {
        std::string utf8;
        icu::UnicodeString(entry.first.data(), static_cast<std::int32_t>(entry.first.size())).toUTF8String(utf8);
        keys.push_back(std::move(utf8));
    }
    return keys;
}

} // namespace kelvane
