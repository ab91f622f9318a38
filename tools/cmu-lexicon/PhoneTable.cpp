#include "tools/cmu-lexicon/PhoneTable.h"

#include <array>

namespace tolvek::cmulexicon {

namespace {

// The whole mapping from CMU phones to IPA; the README lists the same table. Long vowels
// carry the length mark, as the authored rows of the lexicon write them. Stressed "er" is
// "ɜːɹ" because the token table has no "ɝ".
constexpr std::array<PhoneIpa, 40> phoneTable = {{
    {"aa", "ɑː", "ɑː"}, {"ae", "æ", "æ"},   {"ah", "ʌ", "ə"},   {"ao", "ɔː", "ɔː"}, {"aw", "aʊ", "aʊ"}, {"ax", "ʌ", "ə"},
    {"ay", "aɪ", "aɪ"}, {"eh", "ɛ", "ɛ"},   {"er", "ɜːɹ", "ɚ"}, {"ey", "eɪ", "eɪ"}, {"ih", "ɪ", "ɪ"},   {"iy", "iː", "i"},
    {"ow", "oʊ", "oʊ"}, {"oy", "ɔɪ", "ɔɪ"}, {"uh", "ʊ", "ʊ"},   {"uw", "uː", "uː"}, {"b", "b", "b"},    {"ch", "tʃ", "tʃ"},
    {"d", "d", "d"},    {"dh", "ð", "ð"},   {"f", "f", "f"},    {"g", "ɡ", "ɡ"},    {"hh", "h", "h"},   {"jh", "dʒ", "dʒ"},
    {"k", "k", "k"},    {"l", "l", "l"},    {"m", "m", "m"},    {"n", "n", "n"},    {"ng", "ŋ", "ŋ"},   {"p", "p", "p"},
    {"r", "ɹ", "ɹ"},    {"s", "s", "s"},    {"sh", "ʃ", "ʃ"},   {"t", "t", "t"},    {"th", "θ", "θ"},   {"v", "v", "v"},
    {"w", "w", "w"},    {"y", "j", "j"},    {"z", "z", "z"},    {"zh", "ʒ", "ʒ"},
}};

} // namespace

const PhoneIpa* findPhone(std::string_view phone) {
    for (const auto& row : phoneTable)
        if (row.phone == phone) return &row;
    return nullptr;
}

} // namespace tolvek::cmulexicon
