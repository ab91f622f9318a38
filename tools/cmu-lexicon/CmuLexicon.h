#pragma once

#include "tools/cmu-lexicon/PhoneTable.h"

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::cmulexicon {

// One syllable of a dictionary pronunciation: a run of its entry's phones and its stress
// digit (0 none, 1 primary, 2 secondary; Festival's edition writes only 0 and 1).
struct Syllable {
    std::size_t first = 0;
    std::size_t count = 0;
    int stress = 0;
};

// One line of the dictionary: a word as written, a part-of-speech tag ("nil", "n", "v",
// "v_p", "j", ...) and one pronunciation, its phones as rows of the phone table.
struct Entry {
    std::string word;
    std::string tag;
    std::vector<const PhoneIpa*> phones;
    std::vector<Syllable> syllables;
};

// Calls `visit` with each line of `text`, split at line feeds, in order; the line feed is
// not part of the line, and a text that ends in one has no empty last line.
template <typename Visit>
void forEachLine(std::string_view text, Visit&& visit) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        visit(text.substr(at, end - at));
        at = end + 1;
    }
}

// Parses Festival's form of the CMU pronouncing dictionary, one entry a line:
//   ("meeting" nil (((m iy) 1) ((t ih ng) 0)))
// Empty lines and the "MNCL" marker line are skipped. Throws std::runtime_error naming the
// line number for any other line that is not an entry or names a phone the table does
// not know.
std::vector<Entry> parseDictionary(std::string_view text);

// Broad US IPA of one pronunciation, in the LuxTTS token scalars only: every phone through
// the phone table, a stress mark before the onset of each stressed syllable.
std::string toIpa(const Entry& entry);

// The converted dictionary: lower-case keys with their default pronunciation, the homograph
// table ("noun", "verb", "past") of words the dictionary gives several tagged pronunciations,
// the keys whose row is no word reading but the names of their letters ("mph", "bbc"), and
// the words of the word list, in lower case ("nasa" for its "NASA").
struct Lexicon {
    std::map<std::string, std::string> rows;
    std::map<std::string, std::map<std::string, std::string>> homographs;
    std::set<std::string> letterNames;
    std::set<std::string> listed;
};

// True when the entry reads the names of the letters of its word, one after another
// ("bbc" as "b iy b iy s iy"), whatever its stress.
bool readsLetterNames(const Entry& entry);

// True when a word is read as a word even when written in capitals: four letters or more,
// a-z only, with a vowel letter (a, e, i, o, u or y), and a row, or a stem row for its plural
// ending, that is a word reading, not the names of its letters. So only the abbreviations
// the lexicon lacks, or reads letter by letter, are spelled: "MIDI", "CERN" and "NASA" are
// words, "UCLA" and "HTML" are spelled. Shorter words in capitals are mostly abbreviations
// ("CIA", "USB"); the authored side file lists the short ones that are words.
bool readInCapitals(const Lexicon& lexicon, std::string_view word);

// Converts the entries in file order: a word's first pronunciation is its row; a later
// pronunciation tagged "n", "v" or "v_p" becomes its "noun", "verb" or "past" homograph
// (the verb of a word in "-ed" its "past" as well), unless it sounds like the row (the row
// then serves that context already); others are
// dropped. Contractions, which this edition writes without their apostrophe ("dont"), are
// also stored with it ("don't") where the spelling and the sound both show one.
Lexicon convert(const std::vector<Entry>& entries);

// The lexicon TSV: every authored line as written, then the converted row of every key
// the authored file does not hold, all in byte order of their keys.
std::string mergeLexicon(const Lexicon& converted, std::string_view authoredTsv);

// The side file: the authored JSON with the converted homographs added for every word that
// neither an authored row (in any case) nor an authored homograph entry covers, and with
// every key and every word of the word list that `readInCapitals` takes, and every authored
// key of the same shape, added to the authored "allcaps" flag set.
std::string mergeAux(const Lexicon& converted, std::string_view authoredTsv, std::string_view authoredAuxJson);

} // namespace tolvek::cmulexicon
