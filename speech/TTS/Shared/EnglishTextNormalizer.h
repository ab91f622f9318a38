#pragma once

#include "speech/TTS/Shared/NemoTextNormalizer.h"

#include <string>

namespace kelvane::EnglishTextNormalizer {

// English text for the phonemizers: the grammar normaliser's text when it changed anything
// (taken as it is, even with digits left in it), otherwise `normalize` of the text.
std::string normalizeForFrontend(const std::string& text,
                                 const GrammarNormalizerBinding& grammar = GrammarNormalizerBinding::builtIn());

// Numbers written with digits put into words by seven rules, in this order: clock times with
// a.m./p.m., decades ("1990s", "'80s"), decimals, ordinals ("21st"), numbers with a leading
// zero (read digit by digit), years 1000 to 2099 (those of 1000 to 1009 said as numbers), and
// other whole numbers. No rule touches
// digits inside a token (A320, MP3) or a number followed by a separator and a digit
// (1,000). A number the say-as readings cannot put into words stays in digits. Pure;
// callable from any thread.
std::string normalize(const std::string& text);

} // namespace kelvane::EnglishTextNormalizer
