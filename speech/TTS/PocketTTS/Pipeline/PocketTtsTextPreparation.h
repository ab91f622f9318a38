#pragma once

#include "speech/TTS/PocketTTS/PocketTtsConstants.h"
#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.h"

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kelvane::PocketTtsSynthesizer {

// One piece of text spoken by one generation. `isMidSentence` is true when the chunk
// continues a sentence that was cut because it alone exceeded the token budget.
struct TextChunk {
    std::string text;
    bool isMidSentence = false;
    bool operator==(const TextChunk&) const = default;
};

// Lower-case words after which a full stop does not end a sentence: for every language but
// French, and for French.
const std::unordered_set<std::string>& abbreviations();
const std::unordered_set<std::string>& frenchAbbreviations();

// A normalised chunk and the frames still generated after its end of speech.
struct NormalizedText {
    std::string text;
    int framesAfterEos = 1;
};

// Cuts a text into chunks of at most `maxTokens` tokens each (counted with the tokenizer),
// at sentence ends first, then clause boundaries, then between words. Never empty. Pure: no
// log, no failure.
std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer, int maxTokens,
                                             PocketTtsLanguage language);
// The text as the model reads it: typography cleaned, whitespace runs as one space and, for
// a chunk that starts a sentence, a capital first letter, a closing terminator and 8
// leading spaces for a short text (fewer than 5 words), which then gets 3 frames after its
// end of speech instead of 1.
NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);

std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
std::vector<std::string> splitOversizedSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer, int maxTokens);
std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
// Words are the runs between white space of any kind (line breaks and tabs too, which the
// model reads as spaces); a chunk's words are joined with single spaces. A word over the budget
// on its own (an address, a hash, a run of digits) is cut into pieces within it, each the
// longest that fits: as one chunk it outgrew what a generation holds, and its speech was cut
// short or the generation failed.
std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer, int maxTokens);

} // namespace kelvane::PocketTtsSynthesizer
