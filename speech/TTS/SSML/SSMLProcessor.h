#pragma once

#include <string>
#include <vector>

namespace kelvane {

// A pronunciation asked for by a `phoneme` element.
struct TtsPhoneticOverride {
    int wordIndex = 0;                     // words before the element
    std::vector<std::string> tokens;       // `ph` trimmed, split on single spaces
    std::vector<std::string> scalarTokens; // `ph` as written, one string per Unicode scalar
    std::string raw;                       // `ph` as written
    std::string word;                      // the element's content, trimmed of spaces and tabs

    bool operator==(const TtsPhoneticOverride&) const = default;
};

struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides; // by word index, smallest first

    bool operator==(const SSMLProcessingResult&) const = default;
};

namespace SSMLProcessor {

// The text with each `phoneme`, `sub` and `say-as` element replaced by plain text (its
// content, its alias, its say-as reading) and the pronunciations the `phoneme` elements ask
// for. Every other markup stays as it was. Never fails; pure; callable from any thread.
//
// A word index counts the words of the returned text before the element's replacement, so it
// names the element's word there; other markup left in the text (a `speak` root) counts too.
SSMLProcessingResult process(const std::string& text);

} // namespace SSMLProcessor

} // namespace kelvane
