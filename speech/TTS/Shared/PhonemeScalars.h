#pragma once

#include <functional>
#include <string_view>
#include <vector>

// The Unicode scalars of a phoneme string for a vocabulary of single scalars (Inflect's
// symbols, LuxTTS's token table). Text is read as written wherever the vocabulary holds every
// scalar of it. Where it does not, a letter and the marks on it are read in the canonically
// equivalent form the vocabulary holds whole: "c" + U+0327 as "ç" (a table with "ç" but no
// cedilla), "ã" as "a" + U+0303 (a table with the combining tilde but no "ã"), since
// editors, file systems and normalising tools hand over either spelling of the same IPA.
// When neither form is held whole the text stays as written, so the caller drops the same
// scalars it always did. Malformed UTF-8 reads as U+FFFD.
namespace kelvane::PhonemeScalars {

std::vector<char32_t> read(std::string_view text, const std::function<bool(char32_t)>& known);

} // namespace kelvane::PhonemeScalars
