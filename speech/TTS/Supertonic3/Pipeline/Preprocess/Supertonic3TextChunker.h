#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::Supertonic3TextChunker {

// Cuts a text into chunks of at most `maxLen` characters (extended grapheme clusters), in
// reading order: paragraphs (split at blank lines) are kept whole when short enough, long
// ones are packed from sentences, then comma clauses, then words. A single word longer than
// `maxLen` stays one chunk. An empty list for a text that is empty after trimming.
std::vector<std::string> chunk(std::string_view text, std::int64_t maxLen);

// The pieces between blank lines ("\n\s*\n"), untrimmed; the whole text when there is none.
std::vector<std::string> splitParagraphs(std::string_view text);
// Sentences ending in ".", "!" or "?" followed by white space, the white space kept with
// the sentence; no split after one of the 21 abbreviations ("Dr.", "e.g.", ...).
std::vector<std::string> splitSentences(std::string_view text);

} // namespace kelvane::Supertonic3TextChunker
