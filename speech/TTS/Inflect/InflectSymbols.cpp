/*
 * Defines the symbol table of the Inflect models and converts phoneme text into id lists. A
 * symbol's id is its position in the table, and a reverse map built from the table answers
 * lookups. Text goes through sequence() to get ids, and intersperse() then puts blanks around
 * them, the form in which the manager passes them to the synthesizer. Table and map are built once
 * on first use and not changed afterwards.
 */
#include "speech/TTS/Inflect/InflectSymbols.h"

#include "speech/TTS/Shared/PhonemeScalars.h"

#include <unordered_map>

namespace kelvane::InflectSymbols {

namespace {

// The order is the contract: inserting, removing or moving an entry shifts the ids after it, and
// these no longer match what the models expect. The parts add up to 1 + 16 + 52 + 109 = 178
// entries, and the numbers between the rows below give the id of the entry that follows.
std::vector<char32_t> makeSymbols() {
    std::vector<char32_t> table;
    table.reserve(178);
    // The underscore takes id 0, so the sixteen punctuation entries that follow, the space last,
    // have ids 1 to 16.
    table.push_back(U'_');
    for (const char32_t scalar : {
             U'\u003B',
             U'\u003A',
             U'\u002C',
             U'\u002E',
             U'\u0021',
             U'\u003F',
             U'\u00A1',
             U'\u00BF',
             U'\u2014',
             U'\u2026',
             U'\u0022',
             U'\u00AB',
             U'\u00BB',
             U'\u201C',
             U'\u201D',
             U'\u0020',
         })
        table.push_back(scalar);
    // Capitals take ids 17 to 42 and small letters 43 to 68, which is why the next list starts at
    // 69.
    for (char32_t letter = U'A'; letter <= U'Z'; ++letter) table.push_back(letter);
    for (char32_t letter = U'a'; letter <= U'z'; ++letter) table.push_back(letter);
    // These entries fill ids 69 to 177. The apostrophe U+0027 occurs twice, at 174 and 176; both
    // must stay, since dropping one would move the entries after it.
    for (const char32_t scalar : {
             // 69
             U'\u0251',
             U'\u0250',
             U'\u0252',
             U'\u00E6',
             U'\u0253',
             U'\u0299',
             U'\u03B2',
             U'\u0254',
             U'\u0255',
             U'\u00E7',
             // 79
             U'\u0257',
             U'\u0256',
             U'\u00F0',
             U'\u02A4',
             U'\u0259',
             U'\u0258',
             U'\u025A',
             U'\u025B',
             U'\u025C',
             U'\u025D',
             // 89
             U'\u025E',
             U'\u025F',
             U'\u0284',
             U'\u0261',
             U'\u0260',
             U'\u0262',
             U'\u029B',
             U'\u0266',
             U'\u0267',
             U'\u0127',
             // 99
             U'\u0265',
             U'\u029C',
             U'\u0268',
             U'\u026A',
             U'\u029D',
             U'\u026D',
             U'\u026C',
             U'\u026B',
             U'\u026E',
             U'\u029F',
             // 109
             U'\u0271',
             U'\u026F',
             U'\u0270',
             U'\u014B',
             U'\u0273',
             U'\u0272',
             U'\u0274',
             U'\u00F8',
             U'\u0275',
             U'\u0278',
             // 119
             U'\u03B8',
             U'\u0153',
             U'\u0276',
             U'\u0298',
             U'\u0279',
             U'\u027A',
             U'\u027E',
             U'\u027B',
             U'\u0280',
             U'\u0281',
             // 129
             U'\u027D',
             U'\u0282',
             U'\u0283',
             U'\u0288',
             U'\u02A7',
             U'\u0289',
             U'\u028A',
             U'\u028B',
             U'\u2C71',
             U'\u028C',
             // 139
             U'\u0263',
             U'\u0264',
             U'\u028D',
             U'\u03C7',
             U'\u028E',
             U'\u028F',
             U'\u0291',
             U'\u0290',
             U'\u0292',
             U'\u0294',
             // 149
             U'\u02A1',
             U'\u0295',
             U'\u02A2',
             U'\u01C0',
             U'\u01C1',
             U'\u01C2',
             U'\u01C3',
             U'\u02C8',
             U'\u02CC',
             U'\u02D0',
             // 159
             U'\u02D1',
             U'\u02BC',
             U'\u02B4',
             U'\u02B0',
             U'\u02B1',
             U'\u02B2',
             U'\u02B7',
             U'\u02E0',
             U'\u02E4',
             U'\u02DE',
             // 169
             U'\u2193',
             U'\u2191',
             U'\u2192',
             U'\u2197',
             U'\u2198',
             U'\u0027',
             U'\u0329',
             U'\u0027',
             U'\u1D7B',
         })
        table.push_back(scalar);
    return table;
}

// Reverse of the table. Because a later position overwrites an earlier one, the apostrophe maps to
// 176 and not 174, and the map has 177 keys for 178 entries.
const std::unordered_map<char32_t, std::int32_t>& scalarToID() {
    static const std::unordered_map<char32_t, std::int32_t> map = [] {
        std::unordered_map<char32_t, std::int32_t> built;
        const auto& table = symbols();
        for (std::size_t position = 0; position < table.size(); ++position)
            built[table[position]] = static_cast<std::int32_t>(position); // a later position overwrites
        return built;
    }();
    return map;
}

} // namespace

const std::vector<char32_t>& symbols() {
    // Lives until the program ends, so the returned reference stays valid and callers need no
    // copy.
    static const std::vector<char32_t> table = makeSymbols();
    return table;
}

// Returns -1 for a scalar outside the table, which callers must test for, as it is not a usable
// position.
std::int32_t id(char32_t scalar) {
    const auto& map = scalarToID();
    const auto found = map.find(scalar);
    return found == map.end() ? -1 : found->second;
}

std::vector<std::int32_t> sequence(std::string_view text) {
    const auto& map = scalarToID();
    // The reader is given a test for table membership, so what it treats as known follows the
    // table without a second list.
    const auto scalars = PhonemeScalars::read(text, [&](char32_t scalar) { return map.count(scalar) > 0; });
    std::vector<std::int32_t> ids;
    ids.reserve(scalars.size());
    // Scalars without an id are dropped silently, so the result can be shorter than the text or
    // empty. "a?" gives 43, 6.
    for (const char32_t scalar : scalars)
        if (const auto found = map.find(scalar); found != map.end()) ids.push_back(found->second);
    return ids;
}

// Puts a blank before, between and after the ids: 43, 6 becomes blank, 43, blank, 6, blank. The
// length is always 2n + 1, which the reserve matches exactly, and an empty input still gives one
// blank; the manager relies on that to recognise chunks with nothing to speak.
std::vector<std::int32_t> intersperse(const std::vector<std::int32_t>& ids) {
    std::vector<std::int32_t> result;
    result.reserve(2 * ids.size() + 1);
    result.push_back(blankId);
    for (const std::int32_t id : ids) {
        result.push_back(id);
        result.push_back(blankId);
    }
    return result;
}

} // namespace kelvane::InflectSymbols
