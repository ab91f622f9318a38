#pragma once

#include "tools/cmu-lexicon/CmuLexicon.h"
#include "tools/cmu-lexicon/Onsets.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::cmulexicon {

// The letter-to-phone decision trees that Festival's edition of the dictionary ships beside
// it (cmu_lts_rules.scm, same package), trained on the dictionary. That edition lacks many
// common words ("configure", "compiler", "syntax"); the trees are the package's only way to
// pronounce them.
//
// The file holds one tree a letter, a quoted list of (letter tree) pairs:
//   (set! cmu_lts_rules '( (a <tree>) (b <tree>) ... ))
// A question node is ((feature is value) <yes> <no>); a feature names a letter of the
// context ("name", "p.name" the one before, "n.n.name" the second after, ...), and a value
// is a letter, "#" for the word's edge or "0" beyond it. A leaf is
// (((phone probability) ... chosen-phone)): the chosen phone is "_epsilon_" for a silent
// letter, or phones joined by "-" ("k-s"), each vowel with its stress digit ("ax0", "ey1").
class LetterTrees {
public:
    // Throws std::runtime_error naming what is wrong: no tree list, a node of another shape,
    // an unknown feature or phone.
    static LetterTrees parse(std::string_view text);

    // One predicted phone; `stress` is the vowel's digit, or -1 for a consonant; `letter` is
    // the index of the letter whose tree gave it.
    struct Phone {
        const PhoneIpa* phone = nullptr;
        int stress = -1;
        std::size_t letter = 0;
    };

    // The phones of a word of lower-case letters a-z, or nothing when one of its letters
    // has no tree (the file has none for "q").
    std::optional<std::vector<Phone>> predict(std::string_view word) const;

private:
    struct Node {
        // A question: the context offset it reads and the value it asks for; `yes` and `no`
        // index `nodes_`. A leaf has `leaf` set and its phones in `phones_[first, first+count)`.
        bool leaf = false;
        int offset = 0;
        char value = 0;
        std::uint32_t yes = 0, no = 0;
        std::uint32_t first = 0, count = 0;
    };
    std::vector<Node> nodes_;
    std::vector<Phone> phones_;
    std::array<std::int64_t, 26> roots_{}; // per letter, -1 when it has no tree
};

// A dictionary entry for the phones the trees predict for `word`: syllables cut before the
// longest onset of the dictionary's words ahead of each vowel, and stress made regular.
// Predicted vowels carry stress 1 wherever their letters usually do, so a word may have
// several or none:
// - with none, the first vowel that is not a schwa ("ax") takes it, else the first vowel;
// - "con-" and "com-" before a later stressed syllable are unstressed and reduced
//   ("configure", "compiler"), as in the dictionary's own words of that shape;
// - of several, `toIpa` makes the first primary unless an ending draws it to the last.
// A predicted first onset that begins none of the dictionary's words, after a cluster of two
// letters or more that does ("schema" read "sh k", "mnemonic" with its "m"), becomes the
// cluster's usual phones ("s k") or loses its first, silent phone ("n").
// Empty when the trees give no vowel, when the letters before the first vowel begin no word
// of the dictionary (the word is then an abbreviation, "dpi", "btu", which the converter
// spells), or when its first onset stays one that begins none.
std::optional<Entry> predictedEntry(const LetterTrees& trees, const Onsets& onsets, std::string_view word);

// Adds a row predicted by the trees for every word of a word list (one word a line, as
// Debian's /usr/share/dict lists are) that the converted dictionary does not already give
// the converter: the word written in lower case ("syntax") or capitalised ("Debian"), of
// two or more letters a-z with a vowel letter among them, not a Roman numeral ("xii"), with
// no row under its lower-case form, and no row for its stem when it ends in "s" (the
// converter derives plurals from the stem). Every word of letters a-z (in any case) also goes
// into `lexicon.listed` in lower case. Returns how many rows were added.
std::size_t addWordList(Lexicon& lexicon, const LetterTrees& trees, const Onsets& onsets, std::string_view wordList);

} // namespace tolvek::cmulexicon
