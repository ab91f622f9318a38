#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::Supertonic3TextChunker {

// Cuts a text into chunks of at most `maxLen` characters (extended grapheme clusters), in
// reading order: paragraphs (split at blank lines) are kept whole when short enough, long
// ones are packed from sentences, then comma clauses (a comma between two digits groups a
// number and ends no clause), then words. A single word longer than `maxLen` stays one chunk.
// An empty list for a text that is empty after trimming.
std::vector<std::string> chunk(std::string_view text, std::int64_t maxLen);

// The chunks of `chunk`, each one that `fits` refuses cut further until every piece is
// accepted, in reading order and with nothing left out: a piece with blanks is chunked again
// with a limit a quarter below its length; a run without blanks is cut into runs of at most
// `maxLen` characters, each after the last punctuation mark of its window when there is one,
// and a run still refused is cut the same way a quarter shorter. A single character that is refused stays as it is.
// The synthesizer reads a fixed number of code points of each chunk once normalised, and a
// chunk of `maxLen` characters can hold more (decomposed Hangul, a long word, expanded
// symbols): what lay past them was never spoken.
std::vector<std::string> chunk(std::string_view text, std::int64_t maxLen, const std::function<bool(const std::string&)>& fits);

// The pieces between blank lines ("\n\s*\n"), untrimmed; the whole text when there is none.
std::vector<std::string> splitParagraphs(std::string_view text);
// Sentences ending in ".", "!" or "?" followed by white space, the white space kept with
// the sentence; no split after one of the 21 abbreviations ("Dr.", "e.g.", ...).
std::vector<std::string> splitSentences(std::string_view text);

} // namespace kelvane::Supertonic3TextChunker
