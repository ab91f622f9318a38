/*
 * Classifies a word from its own spelling and the word before it. The text is split again on each
 * call into lowercased words with UTF-16 ranges, the word covering the offset is found, and fixed
 * word lists are checked in order of precedence. The lists are function-local statics, built once
 * on first use and only read afterwards, so concurrent calls share them without a lock.
 */
#include "speech/ITN/LexicalTagger.h"

#include <set>
#include <vector>

namespace kelvane {
namespace {

struct Word {
    std::size_t begin = 0, end = 0; // UTF-16 offsets
    std::string lower;
};

// Bytes of multi-byte UTF-8 characters count as letters, so no character is split. The apostrophe
// keeps "dog's" one word, which the possessive test needs; digits and hyphens end a word.
bool isWordByte(unsigned char b) { return b >= 0x80 || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') || b == '\''; }

std::vector<Word> words(const std::string& text) {
    std::vector<Word> out;
    std::size_t units = 0;
    bool inWord = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        const bool lead = (b & 0xC0) != 0x80;
        if (isWordByte(b)) {
            if (!inWord) out.push_back({units, units, {}});
            inWord = true;
            out.back().lower.push_back(b < 0x80 ? char(b | (b >= 'A' && b <= 'Z' ? 0x20 : 0)) : char(b));
        } else {
            inWord = false;
        }
        // Only lead bytes advance the count, and a four-byte character takes a surrogate pair.
        // After one such character and a space, the next word begins at 3. The end is set after
        // this step, so it is exclusive.
        if (lead) units += b >= 0xF0 ? 2 : 1;
        if (inWord) out.back().end = units;
    }
    return out;
}

const std::set<std::string>& determiners() {
    static const std::set<std::string> s{"a",    "an",  "the", "this",    "that",   "these",   "those", "each", "every",
                                         "some", "any", "no",  "another", "either", "neither", "all",   "both"};
    return s;
}
const std::set<std::string>& possessives() {
    static const std::set<std::string> s{"my", "your", "his", "her", "its", "our", "their", "whose"};
    return s;
}
const std::set<std::string>& modals() {
    static const std::set<std::string> s{"can", "could", "may", "might", "must", "shall", "should", "will", "would", "to"};
    return s;
}
const std::set<std::string>& closedClass() {
    static const std::set<std::string> s{// pronouns
                                         "i", "me", "you", "he", "him", "she", "it", "we", "us", "they", "them", "mine", "yours",
                                         "hers", "ours", "theirs", "myself", "yourself", "itself", "who", "whom", "which", "what",
                                         // prepositions
                                         "at", "by", "for", "from", "in", "into", "of", "off", "on", "onto", "out", "over", "to",
                                         "under", "up", "with", "without", "about", "after", "before", "between", "through", "during",
                                         "per", "via",
                                         // conjunctions
                                         "and", "or", "but", "nor", "so", "yet", "if", "because", "while", "than", "then", "as",
                                         // auxiliaries
                                         "be", "am", "is", "are", "was", "were", "been", "being", "have", "has", "had", "do", "does",
                                         "did", "can", "could", "may", "might", "must", "shall", "should", "will", "would"};
    return s;
}

} // namespace

LexicalClass RuleBasedLexicalTagger::lexicalClass(const std::string& text, std::size_t utf16Offset) const {
    const auto all = words(text);
    for (std::size_t k = 0; k < all.size(); ++k) {
        // An offset anywhere inside the word matches, not just its start.
        if (utf16Offset < all[k].begin || utf16Offset >= all[k].end) continue;
        const std::string& w = all[k].lower;
        // The word's own list wins over its context: in "the can", "can" is other, not a noun.
        if (closedClass().count(w) || determiners().count(w) || possessives().count(w)) return LexicalClass::other;
        if (k > 0) {
            const std::string& prev = all[k - 1].lower;
            // The length test keeps a bare "'s" from counting as a possessive.
            const bool possessive = possessives().count(prev) || (prev.size() > 2 && prev.compare(prev.size() - 2, 2, "'s") == 0);
            if (determiners().count(prev) || possessive) return LexicalClass::noun;
            if (modals().count(prev)) return LexicalClass::verb;
        }
        // Checked after the context, so "family" is a noun in "the family" but an adverb with no
        // word before it.
        if (w.size() > 2 && w.compare(w.size() - 2, 2, "ly") == 0) return LexicalClass::adverb;
        return LexicalClass::noun;
    }
    return LexicalClass::none;
}

} // namespace kelvane
