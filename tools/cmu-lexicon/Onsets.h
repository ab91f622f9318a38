#pragma once

#include "tools/cmu-lexicon/CmuLexicon.h"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::cmulexicon {

using PhoneRun = std::vector<const PhoneIpa*>;

// How English words begin, as the dictionary's own words show it. Only entries that read
// their word as a word count: the names of letters ("bbc") begin no word.
struct Onsets {
    // The letters before the first vowel letter (a, e, i, o, u, or y after the first letter)
    // of the words the dictionary reads as words, each with the phones before the first
    // vowel of those words and how many words begin so: "sch" with "sh" (the many German
    // names) and "s k" ("school"), "schw" with "sh w", "kn" with "n", "" with the empty run.
    // A word of the word list that starts with other letters ("dpi", "btu", "xterm") is an
    // abbreviation.
    std::map<std::string, std::map<PhoneRun, int>> letters;
    // The runs of phones that begin at least five everyday words (words of the word list
    // written in lower case), and the single phones that begin at least two words: where a
    // syllable may start. Names and loans bring runs such as "b w", "s r" and "sh m" that
    // would cut "cobweb", "crossroad" and "mishmash" in the wrong place.
    std::set<PhoneRun> syllableStarts;
    // For letters that begin everyday words the dictionary has, the phones most of those
    // words begin with: "sch" is "s k" ("school", "scheme"), "kn" is "n", "wr" is "r".
    std::map<std::string, PhoneRun> usual;

    // Whether phones[from, to) may start a syllable; an empty run always may.
    bool syllable(const PhoneRun& phones, std::size_t from, std::size_t to) const;
    // Whether a word that begins with `letters` may begin with phones[0, to): a syllable
    // start, or how at least two of the dictionary's words with the same letters begin
    // ("schw" as "sh w").
    bool wordStart(std::string_view letters, const PhoneRun& phones, std::size_t from, std::size_t to) const;
};

// The onsets of the dictionary's entries (the first pronunciation of each word) and the word
// list (one word a line).
Onsets dictionaryOnsets(const std::vector<Entry>& entries, std::string_view wordList);

// Whether a phone is a vowel (the dictionary's vowels carry the stress digits).
bool isVowel(const PhoneIpa* phone);

// The letters of a lower-case word before its first vowel letter; the whole word when it has
// none.
std::string_view letterOnset(std::string_view word);

} // namespace tolvek::cmulexicon
