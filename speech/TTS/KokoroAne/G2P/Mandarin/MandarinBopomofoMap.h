#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The phoneme alphabet of the Kokoro Mandarin voice: one bopomofo letter per initial, one
// bopomofo letter or one Han character standing for a compound final, the erhua letter ㄦ,
// the tone digits 1 to 5 and the punctuation that passes through unchanged.
namespace kelvane::MandarinBopomofoMap {

// The pinyin initials in the order they are tried as prefixes (two letters first).
const std::vector<std::string>& initials();
// Pinyin initial -> phoneme (21 entries).
const std::map<std::string, std::string>& initialMap();
// Normalised pinyin final -> phoneme (38 entries): "v" is ü, "ii" the apical vowel after
// z, c, s and "iii" the retroflex vowel after zh, ch, sh, r.
const std::map<std::string, std::string>& finalMap();
// The 15 characters that pass through to the phoneme string unchanged.
const std::set<std::string>& allowedPunctuation();

// The phonemes of one syllable (toneless base, tone, erhua flag), or nothing when it cannot
// be spelled. A tone outside 1...5 adds no digit.
std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua);

} // namespace kelvane::MandarinBopomofoMap
