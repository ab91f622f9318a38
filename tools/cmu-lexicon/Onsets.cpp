/*
 * Learns from the dictionary's words which runs of phones may begin a word or a syllable, and
 * answers questions about them. dictionaryOnsets counts the phones before the first vowel of each
 * accepted word, with separate counts for words that are also in the word list, and distils the
 * counts into an Onsets. The lookups only read that result. Runs are compared by the pointers they
 * hold, so a lookup matches only phones that point to the same table rows.
 */
#include "tools/cmu-lexicon/Onsets.h"

#include <algorithm>
#include <unordered_set>

namespace tolvek::cmulexicon {

namespace {

PhoneRun slice(const PhoneRun& run, std::size_t from, std::size_t to) {
    return PhoneRun(run.begin() + static_cast<std::ptrdiff_t>(from), run.begin() + static_cast<std::ptrdiff_t>(to));
}

bool lowerLetters(std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

} // namespace

bool isVowel(const PhoneIpa* phone) {
    static const std::set<std::string_view> vowels = {"aa", "ae", "ah", "ao", "aw", "ax", "ay", "eh",
                                                      "er", "ey", "ih", "iy", "ow", "oy", "uh", "uw"};
    return vowels.count(phone->phone) > 0;
}

// "school" gives "sch", "yes" gives "y", "rhythm" gives "rh" and "apple" the empty view. The
// result points into `word`, which must outlive it.
std::string_view letterOnset(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || (c == 'y' && i > 0)) return word.substr(0, i);
    }
    return word;
}

// Accepting the empty run is what ends predictedEntry's search for a syllable start, at the latest
// at the vowel itself.
bool Onsets::syllable(const PhoneRun& run, std::size_t from, std::size_t to) const {
    return from == to || syllableStarts.count(slice(run, from, to)) > 0;
}

bool Onsets::wordStart(std::string_view start, const PhoneRun& run, std::size_t from, std::size_t to) const {
    if (syllable(run, from, to)) return true;
    const auto runs = letters.find(std::string(start));
    if (runs == letters.end()) return false;
    const auto count = runs->second.find(slice(run, from, to));
    // A run seen in a single word with these letters is not enough.
    return count != runs->second.end() && count->second >= 2;
}

Onsets dictionaryOnsets(const std::vector<Entry>& entries, std::string_view wordList) {
    std::unordered_set<std::string_view> everyday;
    forEachLine(wordList, [&](std::string_view word) {
        if (!word.empty() && word.back() == '\r') word.remove_suffix(1);
        if (lowerLetters(word)) everyday.insert(word);
    });
    Onsets out;
    std::map<PhoneRun, int> allCounts, everydayCounts;
    std::map<std::string, std::map<PhoneRun, int>> usualCounts;
    std::unordered_set<std::string> seen;
    for (const Entry& entry : entries) {
        // The word is marked as seen before the filters, so if its first pronunciation is
        // rejected, later ones do not stand in for it.
        if (!seen.insert(entry.word).second) continue; // a word's first pronunciation only
        if (!lowerLetters(entry.word) || readsLetterNames(entry)) continue;
        const std::string_view onset = letterOnset(entry.word);
        const auto vowel = std::find_if(entry.phones.begin(), entry.phones.end(), isVowel);
        if (onset.size() == entry.word.size() || vowel == entry.phones.end()) continue;
        const PhoneRun phones(entry.phones.begin(), vowel);
        ++out.letters[std::string(onset)][phones];
        ++allCounts[phones];
        if (everyday.count(entry.word)) {
            ++everydayCounts[phones];
            ++usualCounts[std::string(onset)][phones];
        }
    }
    // Five: the runs that begin fewer everyday words are loans such as "schnapps" or "tsar".
    for (const auto& [phones, count] : everydayCounts)
        if (count >= 5) out.syllableStarts.insert(phones);
    // Single phones need only two words, counted over all accepted entries and not just the
    // everyday ones; longer runs get in by the rule above alone.
    for (const auto& [phones, count] : allCounts)
        if (phones.size() == 1 && count >= 2) out.syllableStarts.insert(phones);
    // Of equally common runs the first in the map's order: the choice does not depend on the
    // order of the dictionary.
    for (const auto& [letters, counts] : usualCounts)
        out.usual[letters] =
            std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; })->first;
    return out;
}

} // namespace tolvek::cmulexicon
