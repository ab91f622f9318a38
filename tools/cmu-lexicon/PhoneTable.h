#pragma once

#include <string_view>

namespace tolvek::cmulexicon {

// One phone of the CMU dictionary (Festival's lower-case names, e.g. "ax", "hh", "jh") and
// its broad US IPA, written in the scalars of the LuxTTS token table only. Most phones sound
// the same in stressed and unstressed syllables; "ah", "ax", "er" and "iy" do not.
struct PhoneIpa {
    std::string_view phone;
    std::string_view stressed;   // in a syllable that carries primary or secondary stress
    std::string_view unstressed; // in an unstressed syllable
};

// The row of a phone, or nullptr for a name the table does not know.
const PhoneIpa* findPhone(std::string_view phone);

} // namespace tolvek::cmulexicon
