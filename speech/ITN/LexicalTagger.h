#pragma once

#include <cstddef>
#include <string>

namespace kelvane {

enum class LexicalClass { noun, verb, adjective, adverb, other, none };

// The lexical class of the word at a position of a text, as the masking of ambiguous words
// asks it. Implementations must be safe to call from several threads.
class LexicalTagger {
public:
    virtual ~LexicalTagger() = default;
    // `utf16Offset`: where the word starts, counted in UTF-16 code units.
    virtual LexicalClass lexicalClass(const std::string& text, std::size_t utf16Offset) const = 0;
};

// English by rules: closed-class words (determiners, pronouns, prepositions, conjunctions,
// auxiliaries) are other; a word after a determiner or a possessive is a noun, after a modal
// or "to" a verb; a word ending in "ly" an adverb; anything else a noun. No word at the
// offset: none.
class RuleBasedLexicalTagger : public LexicalTagger {
public:
    LexicalClass lexicalClass(const std::string& text, std::size_t utf16Offset) const override;
};

} // namespace kelvane
