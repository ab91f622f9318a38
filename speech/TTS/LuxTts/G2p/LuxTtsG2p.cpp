/*
 * Turns English text into a phoneme string that keeps the clause punctuation. The constructor
 * loads a compressed lexicon and a JSON side file into tables whose string views point into one
 * shared storage object, which must live as long as they do. Text is normalized, cut into tokens
 * with their positions, grouped into words, hyphenated words and punctuation, and handed over
 * clause by clause. Within a clause, phrases are matched first, then context for homographs and
 * pauses is gathered from left to right, and pronunciations are chosen from right to left. Words
 * without a lexicon row fall back to their stem, their parts or their letter names.
 */
#include "speech/TTS/LuxTts/G2p/LuxTtsG2p.h"

#include "platform/io/FileInput.h"
#include "platform/text/Utf8.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/Shared/ResourceBundle.h"
#include "speech/TTS/LuxTts/G2p/LuxTtsEnglishNormalizer.h"
#include "speech/TTS/LuxTts/LuxTtsError.h"
#include "speech/TTS/Shared/TtsText.h"

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <limits>
#include <sstream>
#include <system_error>

namespace kelvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char32_t primaryStress = U'\u02C8';
constexpr char32_t secondaryStress = U'\u02CC';
constexpr char32_t rSound = U'\u0279';
constexpr char32_t flap = U'\u027E';
constexpr std::string_view rightQuote = "\xE2\x80\x99"; // ’

bool isStressMark(char32_t c) { return c == primaryStress || c == secondaryStress; }

// Tests one scalar, so a diphthong counts as a vowel by its first sign. Besides choosing variants
// before vowels, this decides where a letter name gets its stress mark.
bool isVowelScalar(char32_t c) {
    switch (c) {
    case U'a':
    case U'e':
    case U'i':
    case U'o':
    case U'u':
    case U'\u00E6':
    case U'\u0251':
    case U'\u0250':
    case U'\u0254':
    case U'\u0259':
    case U'\u025B':
    case U'\u025C':
    case U'\u026A':
    case U'\u028A':
    case U'\u028C':
    case U'\u0289':
    case U'\u0252':
    case U'\u025A':
    case U'\u1D7B': return true;
    default: return false;
    }
}

// Overlaps with isSibilant in "s" and "ʃ", so suffixS has to ask for sibilants first.
bool isVoiceless(char32_t c) {
    return c == U'p' || c == U't' || c == U'k' || c == U'f' || c == U'\u03B8' || c == U's' || c == U'\u0283';
}

bool isSibilant(char32_t c) { return c == U's' || c == U'z' || c == U'\u0283' || c == U'\u0292'; }

// The size test comes first: it keeps p[0] valid for an empty string and rules out multi-byte
// characters.
bool isClausePunct(std::string_view p) { return p.size() == 1 && std::string_view(",.!?;:").find(p[0]) != std::string_view::npos; }

// These marks do not end a clause; they put a break before the next word, which stops phrase
// matches across it and affects the variant of the word before.
bool isBreakMark(std::string_view p) {
    return p == "\"" || p == "'" || p == "(" || p == ")" || p == "[" || p == "]" || p == "\xC2\xAB" || p == "\xC2\xBB";
}

// Ill-formed bytes become U+FFFD, so callers can count and index scalars without handling errors.
std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char32_t c : text) tolvek::text::appendUtf8(out, c);
    return out;
}

bool isLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }
bool isLetterOrMark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0; }
bool isUpper(char32_t c) { return u_isupper(static_cast<UChar32>(c)); }
bool isLower(char32_t c) { return u_islower(static_cast<UChar32>(c)); }

// Maps scalar by scalar, so the length and the positions stay the same; mappings that would need
// several scalars are not applied.
std::u32string lower(std::u32string_view text) {
    std::u32string out(text);
    for (char32_t& c : out) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    return out;
}

std::u32string upper(std::u32string_view text) {
    std::u32string out(text);
    for (char32_t& c : out) c = static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
    return out;
}

bool isAsciiLetter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }
bool isCombiningMark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

// The text spelled as the lexicon spells: Latin letters with marks as the plain letters
// ("café", "naïve", "Zoë", composed or not), since the lexicon and the letter names are those
// of English spelling without marks and a letter with a mark would otherwise end the word and
// be said as no letter at all; soft hyphens, which no reader sees inside a word, left out.
// Other characters stay as written.
std::string plainSpelling(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const std::u32string in = decode(text);
    std::u32string out;
    out.reserve(in.size());
    for (const char32_t c : in) {
        if (c == U'\u00AD') continue;
        // The letter stays last in the output while its marks are dropped, so several marks in a
        // row on one letter go the same way.
        if (isCombiningMark(c) && !out.empty() && isAsciiLetter(out.back())) continue; // "e" and U+0301
        icu::UnicodeString parts;
        // ASCII has no decompositions and skips the lookup. When ICU gives no normalizer, composed
        // letters stay as written instead of failing the text.
        if (c >= 0x80 && U_SUCCESS(status) && nfd->getDecomposition(static_cast<UChar32>(c), parts) && parts.length() > 0) {
            const auto base = static_cast<char32_t>(parts.char32At(0));
            bool marksOnly = true;
            // "é" splits into "e" and U+0301 and becomes "e". A character whose base is not an
            // ASCII letter, or whose remainder holds anything but marks, is kept whole.
            for (std::int32_t k = parts.moveIndex32(0, 1); k < parts.length(); k = parts.moveIndex32(k, 1))
                marksOnly = marksOnly && isCombiningMark(static_cast<char32_t>(parts.char32At(k)));
            if (isAsciiLetter(base) && marksOnly) {
                out.push_back(base);
                continue;
            }
        }
        out.push_back(c);
    }
    return encode(out);
}

// Dictionary lookups go through here, so plain ASCII is lowered in place without the detour
// through UTF-32.
std::string lowerText(std::string_view text) {
    bool ascii = true;
    for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return encode(lower(decode(text)));
}

std::string plainApostrophes(std::string_view word) { return tolvek::text::replaceAll(word, rightQuote, "'"); }

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Searching the encoded bytes is enough, because in valid UTF-8 one character's encoding cannot
// begin inside another's.
bool contains(std::string_view text, char32_t scalar) {
    std::string encoded;
    tolvek::text::appendUtf8(encoded, scalar);
    return text.find(encoded) != std::string_view::npos;
}

std::optional<char32_t> lastScalar(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const std::u32string scalars = decode(text);
    return scalars.back();
}

// A word that is more than one character, all capitals and all letters.
bool isCapitalsOnly(std::u32string_view word) {
    // Comparing with the upper-case form is not enough, since digits and apostrophes have no case
    // and would pass; hence the test for letters.
    return word.size() > 1 && word == upper(word) && std::all_of(word.begin(), word.end(), isLetter);
}

// A capitals-only word is spelled unless the side file lists it as a word.
bool readAsLetters(std::u32string_view word, const LuxTtsG2p& g2p) {
    return isCapitalsOnly(word) && !g2p.allcapsWord(encode(lower(word)));
}

// The largest lexicon text accepted. A full dictionary of about 110,000 rows with several
// pronunciations each inflates to a few tens of MB; a stream that keeps going past this is
// no lexicon (a megabyte of deflated zeros inflates to a gigabyte).
constexpr std::size_t maxLexiconBytes = std::size_t{64} << 20;
// A row takes two bytes at least (a tab and a line feed), so its number, plus one, fits the
// 32-bit slots of the table with room to spare.
static_assert(maxLexiconBytes / 2 * 2 < std::numeric_limits<std::uint32_t>::max());

// Inflates a whole raw deflate stream in memory, with a cap on the output. A broken, truncated or
// oversized stream throws a tokenizer error.
std::string inflateRaw(const std::string& compressed) {
    z_stream stream{};
    // Negative window bits tell zlib that the data has no zlib header or checksum; 15 is the
    // largest window.
    if (inflateInit2(&stream, -15) != Z_OK) throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: cannot start inflating");
    const auto fail = [&](const std::string& reason) {
        // The stream's memory is released before the throw, as z_stream has no destructor to do
        // it.
        inflateEnd(&stream);
        throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: " + reason);
    };
    const std::string tooLarge = "it inflates to more than " + std::to_string(maxLexiconBytes >> 20) + " MiB";
    // Inflated straight into the result: text deflates about fourfold, so the first guess
    // mostly holds it all; otherwise it doubles, up to one byte past the limit.
    std::string out(std::min(std::max<std::size_t>(compressed.size() * 4, 1 << 16), maxLexiconBytes + 1), '\0');
    std::size_t produced = 0;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        // The buffer may grow to one byte past the limit. That extra byte tells a text of exactly
        // the limit, which is accepted, from a longer one: once it is filled, there is too much.
        if (produced == out.size()) {
            if (out.size() > maxLexiconBytes) fail(tooLarge);
            out.resize(std::min(out.size() * 2, maxLexiconBytes + 1));
        }
        // Set anew in each round, since a resize can move the buffer.
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = static_cast<uInt>(out.size() - produced);
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END)
            fail(stream.msg ? stream.msg : (status == Z_BUF_ERROR ? "unexpected end of stream" : zError(status)));
        produced = out.size() - stream.avail_out;
        // Input used up with output room to spare means the stream was cut short. With no room
        // left, zlib may still hold output, so the loop goes on with a larger buffer.
        if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) fail("unexpected end of stream");
    }
    // Catches a stream that ends exactly on the extra byte and so leaves the loop without another
    // size check.
    if (produced > maxLexiconBytes) fail(tooLarge);
    inflateEnd(&stream);
    out.resize(produced);
    return out;
}

// A missing member and one of another type both give no value, so an optional variant of the wrong
// type counts as absent.
std::optional<std::string> stringMember(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

[[noreturn]] void malformedAux() { throw LuxTtsError::tokenizerFailed("malformed G2P aux JSON"); }

const json& requireObject(const json& root, const char* key) {
    const auto it = root.find(key);
    if (it == root.end() || !it->is_object()) malformedAux();
    return *it;
}

// A missing set is an empty one. The words are taken as strings unchecked, so the constructor's
// type checks must have run before.
std::unordered_set<std::string> flagSet(const json& sets, const char* name) {
    std::unordered_set<std::string> out;
    const auto it = sets.find(name);
    if (it == sets.end()) return out;
    for (const auto& word : *it) out.insert(word.get<std::string>());
    return out;
}

// Contractions whose verb does not appear when "n't" is cut off: "won't" would leave "wo", "can't"
// "ca" and "shan't" "sha".
const std::unordered_map<std::string, std::string>& contractionBase() {
    static const std::unordered_map<std::string, std::string> table = {{"won't", "will"}, {"can't", "can"}, {"shan't", "shall"}};
    return table;
}

// Variant choice of word-rule steps 4 to 8 for a row.
std::string rowVariant(const LuxTtsG2p::Row& r, bool atEnd, bool atStart, std::optional<char32_t> nextFirstPhone, bool nextIsBreak,
                       bool stressPending, bool* usedUnstressed = nullptr) {
    // The end of the clause outranks the other conditions; a row without a final form uses its
    // middle one.
    if (atEnd) return std::string(r.final().value_or(r.mid));
    const bool nextIsVowel = nextFirstPhone && isVowelScalar(*nextFirstPhone);
    // The unstressed form needs that no primary stress follows in the clause and that no break
    // comes directly after the word.
    if (const auto unstressed = r.unstr(); unstressed && !stressPending && !nextIsBreak) {
        if (usedUnstressed) *usedUnstressed = true;
        // There is no column for an unstressed form before a vowel, so it is derived from how the
        // row's own vowel form differs from its middle form. If that adds "ɹ", so does this; if it
        // swaps the last sound for a flap, so does this. With middle "ðæt", vowel "ðæɾ" and
        // unstressed "ðət" the result is "ðəɾ". Both need the unstressed form to end in the same
        // sound as the middle one.
        if (const auto beforeVowel = r.vowel(); nextIsVowel && beforeVowel && !r.mid.empty()) {
            const std::u32string mid = decode(r.mid), unstr = decode(*unstressed), vowel = decode(*beforeVowel);
            const char32_t m = mid.back();
            const bool unstrEndsWithM = !unstr.empty() && unstr.back() == m;
            if (vowel == mid + rSound && unstrEndsWithM) return std::string(*unstressed) + encode(std::u32string(1, rSound));
            if (vowel == mid.substr(0, mid.size() - 1) + flap && unstrEndsWithM)
                return encode(unstr.substr(0, unstr.size() - 1) + flap);
        }
        return std::string(*unstressed);
    }
    // From here the first condition that holds and has a form wins: a break, a following "ɹ", a
    // following vowel, the clause start. The "ɹ" is not in the vowel list, so those two cannot
    // compete.
    if (nextIsBreak) return std::string(r.pause().value_or(r.mid));
    if (const auto beforeR = r.rvar(); beforeR && nextFirstPhone == rSound) return std::string(*beforeR);
    if (const auto beforeVowel = r.vowel(); beforeVowel && nextIsVowel) return std::string(*beforeVowel);
    if (const auto initial = r.start(); initial && atStart) return std::string(*initial);
    return std::string(r.mid);
}

} // namespace

// Context for choosing a homograph's form. Each window counts how many more words a cue word still
// influences; zero means no influence.
struct LuxTtsG2p::Counters {
    int verbWindow = 0, verbSWindow = 0, nounWindow = 0, pastWindow = 0;

    // When several windows are open, verb outranks past and past outranks noun. The verbSWindow
    // gives a verb just to words ending in "s" and lets others fall through to the later tests.
    std::optional<std::string> homographKey(const std::string& token) const {
        if (verbWindow > 0) return "verb";
        if (verbSWindow > 0 && endsWith(lowerText(token), "s")) return "verb";
        if (pastWindow > 0) return "past";
        if (nounWindow > 0) return "noun";
        return std::nullopt;
    }
};

LuxTtsG2p::LuxTtsG2p() {
    const fs::path& bundle = ResourceBundle::module();
    const fs::path lexicon = bundle / "luxtts_en_us_lexicon.tsv.zz";
    const fs::path aux = bundle / "luxtts_en_us_g2p_aux.json";
    std::error_code error;
    // The overloads with an error code do not throw, so a path that cannot be examined is reported
    // like a missing resource.
    if (!fs::exists(lexicon, error) || !fs::exists(aux, error)) throw LuxTtsError::tokenizerFailed("bundled G2P resources missing");
    *this = LuxTtsG2p(lexicon, aux);
}

// Rows, lexicon keys and the capitalised words are views or pointers into this object. It sits on
// the heap behind a shared pointer, so moving the converter leaves the addresses intact. Its
// strings must not change once views into them exist.
struct LuxTtsG2p::Storage {
    std::string lexicon;           // the inflated lexicon text
    std::deque<Variants> variants; // of the rows that have any; a deque keeps their addresses
    std::string allcaps;           // the capitalised words, one after another
};

// Builds the lexicon table first, then checks the JSON, then fills the remaining tables. The new
// storage is handed to the member at the very end; if anything throws earlier, no converter exists
// and no view is left dangling.
LuxTtsG2p::LuxTtsG2p(const fs::path& lexiconURL, const fs::path& auxURL) {
    auto storage = std::make_shared<Storage>();
    storage->lexicon = inflateRaw(tolvek::io::readWholeFileOrThrow(lexiconURL, ModelFileLimits::lexicon, "cannot read file"));
    if (!tolvek::text::isValidUtf8(storage->lexicon)) throw LuxTtsError::tokenizerFailed("lexicon is not UTF-8");

    // Room for every line that can be a row (it holds a tab), so that the table never grows.
    std::size_t rows = 0;
    // After a tab the search resumes at the line's end, so a line counts once however many columns
    // it has. Searching from npos yields npos, which ends the loop after a last line without a
    // line feed.
    for (std::size_t at = storage->lexicon.find('\t'); at != std::string::npos; at = storage->lexicon.find('\t', at)) {
        ++rows;
        at = storage->lexicon.find('\n', at);
    }
    entries_.reserve(rows);
    // A power of two lets the hash be masked instead of divided, and at least twice as many slots
    // as rows keeps empty ones for probes to stop at: 5 rows get 16 slots. With no rows one empty
    // slot remains. A slot holds 0 for empty, otherwise the entry's index plus one.
    slots_.assign(std::bit_ceil(rows * 2), 0);
    std::size_t lineStart = 0;
    // The word, its middle pronunciation and up to six variants. The array is reused between
    // lines, so just the first count fields belong to the current one.
    std::array<std::string_view, 8> fields;
    const std::string_view all(storage->lexicon);
    while (lineStart < all.size()) {
        auto lineEnd = all.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = all.size();
        const std::string_view line = all.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (line.empty()) continue;
        std::size_t count = 0;
        // Stops after eight fields; further columns are ignored.
        for (std::size_t fieldStart = 0; count < fields.size();) {
            const auto tab = line.find('\t', fieldStart);
            fields[count++] = line.substr(fieldStart, tab == std::string_view::npos ? std::string_view::npos : tab - fieldStart);
            if (tab == std::string_view::npos) break;
            fieldStart = tab + 1;
        }
        if (count < 2) continue;
        Row row{fields[1]};
        // Rows without a variant get no Variants object and keep a bare pointer, which saves
        // memory on words with one pronunciation.
        if (std::any_of(fields.begin() + 2, fields.begin() + static_cast<std::ptrdiff_t>(count),
                        [](std::string_view field) { return !field.empty(); })) {
            Variants& variants = storage->variants.emplace_back();
            for (std::size_t i = 2; i < count; ++i)
                if (!fields[i].empty()) variants[i - 2] = fields[i];
            row.variants = &variants;
        }
        std::uint32_t& slot = slotFor(fields[0]);
        if (slot == 0) {
            // The size after appending is the new index plus one, which is the form the slots use.
            entries_.emplace_back(fields[0], row);
            slot = static_cast<std::uint32_t>(entries_.size());
        } else {
            entries_[slot - 1].second = row; // a later line for the same word replaces the row
        }
    }

    // The capitalised words can be most of the dictionary. They bypass the JSON tree: the
    // parser hands each over as it reads it, and it is copied straight into one buffer. The
    // tree keeps whatever else the set holds, so a mistyped member still fails the checks.
    std::vector<std::pair<std::size_t, std::size_t>> capitals; // offset and size in the buffer
    std::string topKey, setKey;
    const auto takeCapitals = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) {
            topKey = parsed.get<std::string>();
            setKey.clear();
            if (topKey == "flag_sets") capitals.clear(); // a repeated member replaces the earlier one
        } else if (event == json::parse_event_t::key && depth == 2 && topKey == "flag_sets") {
            setKey = parsed.get<std::string>();
            if (setKey == "allcaps") capitals.clear();
        } else if (event == json::parse_event_t::value && depth == 3 && topKey == "flag_sets" && setKey == "allcaps" &&
                   parsed.is_string()) {
            const auto& word = parsed.get_ref<const std::string&>();
            // Offsets rather than views are kept while the buffer is still being filled; a cleared
            // list leaves its old bytes in the buffer unused.
            capitals.emplace_back(storage->allcaps.size(), word.size());
            storage->allcaps += word;
            // False makes the parser drop the value, so the string does not enter the tree.
            return false;
        }
        return true;
    };
    const std::string auxText = tolvek::io::readWholeFileOrThrow(auxURL, ModelFileLimits::lexicon, "cannot read file");
    storage->allcaps.reserve(auxText.size()); // no word is longer than its JSON string
    const json root = json::parse(auxText, takeCapitals);
    // The shape of the side file is checked in full before anything is taken from it, so the
    // conversions to strings further down cannot meet a wrong type.
    if (!root.is_object()) malformedAux();
    const json& phrases = requireObject(root, "phrases");
    const json& homographs = requireObject(root, "homographs");
    const json& flagSets = requireObject(root, "flag_sets");
    const json& letters = requireObject(root, "letters");
    for (const auto& [key, value] : phrases.items())
        if (!value.is_object()) malformedAux();
    for (const auto& [word, keys] : homographs.items()) {
        if (!keys.is_object()) malformedAux();
        for (const auto& [k, pronunciation] : keys.items())
            if (!pronunciation.is_string()) malformedAux();
    }
    for (const auto& [name, words] : flagSets.items()) {
        if (!words.is_array()) malformedAux();
        for (const auto& word : words)
            if (!word.is_string()) malformedAux();
    }
    for (const auto& [letter, name] : letters.items())
        if (!name.is_string()) malformedAux();

    for (const auto& [key, value] : phrases.items()) {
        PhraseEntry entry;
        entry.mid = stringMember(value, "mid");
        entry.midcap = stringMember(value, "midcap");
        entry.final = stringMember(value, "final");
        entry.vowel = stringMember(value, "vowel");
        entry.start = stringMember(value, "start");
        entry.startcap = stringMember(value, "startcap");
        entry.rvar = stringMember(value, "r");
        const auto flags = value.find("flags");
        // Flags count just as an array of strings; in any other form they are ignored and the
        // phrase is not tied to the clause end.
        if (flags != value.end() && flags->is_array() &&
            std::all_of(flags->begin(), flags->end(), [](const json& f) { return f.is_string(); }))
            entry.atEndOnly =
                std::any_of(flags->begin(), flags->end(), [](const json& f) { return f.get<std::string>() == "$atend"; });
        std::istringstream words(key);
        for (std::string word; words >> word;) entry.flagWords.push_back(word);
        std::int64_t count = 0;
        std::size_t at = 0;
        // Counts the words of the key between single blanks, skipping empty stretches. The largest
        // count limits how many words phonemizeClause tries to join.
        while (at < key.size()) {
            const auto blank = key.find(' ', at);
            const auto end = blank == std::string::npos ? key.size() : blank;
            if (end > at) ++count;
            at = end + 1;
        }
        maxPhraseLength_ = std::max(maxPhraseLength_, count);
        phrases_.insert_or_assign(key, std::move(entry));
    }

    verbf_ = flagSet(flagSets, "verbf");
    verbsf_ = flagSet(flagSets, "verbsf");
    nounf_ = flagSet(flagSets, "nounf");
    pastf_ = flagSet(flagSets, "pastf");
    verbextend_ = flagSet(flagSets, "verbextend");
    pauseWords_ = flagSet(flagSets, "pause");
    // Both sets have the same effect, a possible pause before the word, so they are merged.
    for (auto& word : flagSet(flagSets, "brk")) pauseWords_.insert(word);
    const auto abbreviations = flagSet(flagSets, "abbrev");
    allcapsWords_.reserve(capitals.size());
    for (const auto& [offset, size] : capitals) {
        const std::string_view word = std::string_view(storage->allcaps).substr(offset, size);
        // Abbreviations are left out of the words that may be written in capitals, so
        // readAsLetters has them spelled.
        if (!abbreviations.count(std::string(word))) allcapsWords_.push_back(word);
    }
    // The build writes them in order; a set in any other order is sorted once.
    if (!std::is_sorted(allcapsWords_.begin(), allcapsWords_.end())) std::sort(allcapsWords_.begin(), allcapsWords_.end());
    for (const auto& [word, keys] : homographs.items())
        for (const auto& [k, pronunciation] : keys.items()) homographs_[word][k] = pronunciation.get<std::string>();
    for (const auto& [letter, name] : letters.items()) letters_[letter] = name.get<std::string>();
    storage_ = std::move(storage);
}

// Finds the slot of a key or the empty slot where it belongs, stepping to the next one on a
// collision and wrapping at the end. It ends because the table is at most half full. The caller
// fills an empty slot itself.
std::uint32_t& LuxTtsG2p::slotFor(std::string_view key) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>{}(key)&mask;; at = (at + 1) & mask)
        if (slots_[at] == 0 || entries_[slots_[at] - 1].first == key) return slots_[at];
}

const LuxTtsG2p::Row* LuxTtsG2p::findRow(std::string_view key) const {
    // Without slots the mask would wrap to the largest value and the first access would be out of
    // range.
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>{}(key)&mask; slots_[at] != 0; at = (at + 1) & mask)
        if (entries_[slots_[at] - 1].first == key) return &entries_[slots_[at] - 1].second;
    return nullptr;
}

// Expects lower case and relies on the sorted order that the constructor established.
bool LuxTtsG2p::allcapsWord(std::string_view lowerCase) const {
    return std::binary_search(allcapsWords_.begin(), allcapsWords_.end(), lowerCase);
}

// The spelling as written goes first, so a row with a capital wins over the lower-case row; just
// when there is none is the word lowered. Curly apostrophes are made straight because the keys are
// compared byte by byte.
const LuxTtsG2p::Row* LuxTtsG2p::lookup(std::string_view word) const {
    const std::string plain = plainApostrophes(word);
    if (const Row* row = findRow(plain)) return row;
    return findRow(lowerText(plain));
}

// Pronounces a word without a row by trying, in turn, a possessive or plural of a known stem, a
// word with a closing quote, capitals as letters, the parts of a mixed-case word and finally
// letter names.
std::string LuxTtsG2p::oovPron(std::string_view word) const {
    const std::string w = plainApostrophes(lowerText(word));
    // Both endings are two bytes, so one cut serves them: "dog's" and "dogs'" both look up "dog"
    // and add the ending's sound to it.
    for (const std::string_view ending : {std::string_view("'s"), std::string_view("s'")})
        if (endsWith(w, ending))
            if (const Row* row = lookup(std::string_view(w).substr(0, w.size() - 2))) return suffixS(row->mid);
    if (endsWith(w, "s"))
        if (const Row* row = lookup(std::string_view(w).substr(0, w.size() - 1))) return suffixS(row->mid);
    // A single quote that closes a quotation sticks to the word before it ("'hello'" gives
    // the token "hello'"): the word is read as if the quote were not there, not spelled.
    if (const std::string plain = plainApostrophes(word); endsWith(plain, "'")) {
        const auto last = plain.find_last_not_of('\'');
        // A word of nothing but quotes has no last letter and goes on to the rules below.
        if (last != std::string::npos) {
            const std::string bare = plain.substr(0, last + 1);
            if (readAsLetters(decode(bare), *this)) return spellLetters(bare);
            if (const Row* row = lookup(bare)) return std::string(row->mid);
            // The quotes are gone from the end, so the repeated call gets a shorter word and does
            // not return to this branch.
            return oovPron(bare);
        }
    }
    const std::u32string scalars = decode(word);
    if (scalars.size() > 1 && scalars == upper(scalars) && scalars.find(U'\'') == std::u32string::npos) return spellLetters(word);
    const auto parts = camelParts(word);
    // Fewer than two parts means the split gained nothing. Spelling here also ends the recursion
    // below, as with two or more parts each is shorter than the word.
    if (parts.size() < 2) return spellLetters(word);
    std::string out;
    for (const auto& part : parts) {
        const std::u32string partScalars = decode(part);
        std::string pronunciation;
        // A part of one letter is said by its name: the "i" of "iPhone" gets the letter name with
        // primary stress and "Phone" is looked up.
        if (partScalars.size() == 1 && isLetter(partScalars[0])) {
            const auto it = letters_.find(encode(lower(partScalars)));
            pronunciation = letterNameWithStress(it == letters_.end() ? "" : it->second, "\xCB\x88");
        } else if (const Row* row = lookup(part)) {
            pronunciation = std::string(row->mid);
        } else {
            pronunciation = oovPron(part);
        }
        if (!out.empty()) out += ' ';
        out += pronunciation;
    }
    return out;
}

// Names the letters in order without blanks between them and skips everything that is not a
// letter. The last name takes the primary stress and the earlier ones the secondary, so "BBC" is
// stressed on its "C".
std::string LuxTtsG2p::spellLetters(std::string_view word) const {
    std::u32string letters;
    for (const char32_t c : lower(decode(word)))
        if (isLetter(c)) letters.push_back(c);
    std::string out;
    for (std::size_t k = 0; k < letters.size(); ++k) {
        const auto it = letters_.find(encode(std::u32string(1, letters[k])));
        out += letterNameWithStress(it == letters_.end() ? "" : it->second, k + 1 < letters.size() ? "\xCB\x8C" : "\xCB\x88");
    }
    return out;
}

// Removes the marks the name brings along and sets the wanted one directly before its first vowel:
// "biː" with primary stress becomes "bˈiː".
std::string LuxTtsG2p::letterNameWithStress(std::string_view name, std::string_view mark) {
    std::u32string plain;
    for (const char32_t c : decode(name))
        if (!isStressMark(c)) plain.push_back(c);
    const auto vowel = std::find_if(plain.begin(), plain.end(), isVowelScalar);
    // Without a vowel the mark goes in front.
    const std::size_t at = vowel == plain.end() ? 0 : static_cast<std::size_t>(vowel - plain.begin());
    return encode(plain.substr(0, at)) + std::string(mark) + encode(plain.substr(at));
}

// Follows the English plural: "ɪz" after a sibilant, "s" after another voiceless sound, "z"
// otherwise, as in "buses", "cats" and "dogs". An empty pronunciation stays empty.
std::string LuxTtsG2p::suffixS(std::string_view pronunciation) {
    const auto last = lastScalar(pronunciation);
    if (!last) return std::string(pronunciation);
    if (isSibilant(*last)) return std::string(pronunciation) + "\xC9\xAAz"; // ɪz
    if (isVoiceless(*last)) return std::string(pronunciation) + "s";
    return std::string(pronunciation) + "z";
}

// Splits at changes of case. "iPhone" gives "i" and "Phone", "McDonald" gives "Mc" and "Donald",
// and "HTMLPage" gives "HTML" and "Page". The parts are not empty and together make up the whole
// word.
std::vector<std::string> LuxTtsG2p::camelParts(std::string_view word) {
    const std::u32string c = decode(word);
    const std::size_t n = c.size();
    const auto continues = [&](std::size_t k) { return isLower(c[k]) || c[k] == U'\''; };
    std::vector<std::string> parts;
    const auto add = [&](std::size_t from, std::size_t to) {
        if (to > from) parts.push_back(encode(std::u32string_view(c).substr(from, to - from)));
    };
    std::size_t i = 0;
    while (i < n) {
        std::size_t begin = i;
        if (isUpper(c[i])) {
            std::size_t j = i;
            while (j < n && isUpper(c[j])) ++j;
            // The run of capitals ends the word or is followed by something that is no lower-case
            // letter or apostrophe, so it is a part of its own.
            if (j == n || !continues(j)) {
                add(i, j);
                i = j;
                continue;
            }
            // The last capital of the run belongs to the lower-case letters after it: in
            // "HTMLPage" the run is "HTMLP", of which "HTML" is added here and "P" opens the next
            // part. A run of one capital adds nothing.
            add(i, j - 1);
            begin = j - 1;
            i = j;
        } else {
            i = i + 1;
        }
        while (i < n && continues(i)) ++i;
        add(begin, i);
    }
    return parts;
}

// Reduces a word to the form looked up in the cue sets: "don't" gives "do", "they'll" "will" and
// "he's" "is". The irregular negatives are looked up before "n't" is cut.
std::optional<std::string> LuxTtsG2p::flagWord(std::string_view word) {
    const std::string w = plainApostrophes(lowerText(word));
    // A small "i" is taken for a letter, not the pronoun, and gives no cue.
    if (w == "i" && word != "I") return std::nullopt;
    if (const auto it = contractionBase().find(w); it != contractionBase().end()) return it->second;
    if (endsWith(w, "n't")) return w.substr(0, w.size() - 3);
    if (endsWith(w, "'ll")) return "will";
    if (endsWith(w, "'ve")) return "have";
    if (endsWith(w, "'s")) return "is";
    return w;
}

// Skips leading stress marks, since the choice of a variant depends on the sound and not on its
// stress. An empty pronunciation has no first phone. It decodes just as far as needed.
std::optional<char32_t> LuxTtsG2p::firstPhone(std::string_view pronunciation) {
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(pronunciation.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(pronunciation.data(), i, length, c);
        const char32_t scalar = c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
        if (!isStressMark(scalar)) return scalar;
    }
    return std::nullopt;
}

std::string LuxTtsG2p::phonemize(std::string_view text) const {
    // Numbers must become words before the text is cut into tokens, because spellLetters drops
    // digits and a number would be silent.
    return phonemizeNormalized(LuxTtsEnglishNormalizer::normalize(TtsText::readingForm(text)));
}

// Positions count scalars, not bytes. Blanks yield no token but leave a gap between end and start,
// by which the caller tells "a-b" from "a - b". An apostrophe belongs to a word after its first
// letter; one in front is a token of its own.
std::vector<LuxTtsG2p::RawToken> LuxTtsG2p::rawTokens(std::string_view text) {
    const std::u32string s = decode(text);
    std::vector<RawToken> tokens;
    const auto digit = [](char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; };
    std::size_t i = 0;
    while (i < s.size()) {
        const char32_t c = s[i];
        if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        if (isAsciiLetter(c)) {
            while (j < s.size() && (isAsciiLetter(s[j]) || s[j] == U'\'')) ++j;
        } else if (digit(c)) {
            while (j < s.size() && digit(s[j])) ++j;
        }
        tokens.push_back(
            {encode(std::u32string_view(s).substr(i, j - i)), static_cast<std::int64_t>(i), static_cast<std::int64_t>(j)});
        i = j;
    }
    return tokens;
}

// Works in three steps: tokens become items or punctuation, punctuation splits the items into
// clauses that flush converts, and the blanks of the result are tidied.
std::string LuxTtsG2p::phonemizeNormalized(std::string_view text) const {
    const auto tokens = rawTokens(plainSpelling(text));
    // Tokens are never empty; their first scalar decides what they are.
    const auto firstScalar = [](const RawToken& t) { return decode(t.text).front(); };
    const auto startsWithLetter = [&](const RawToken& t) { return isLetterOrMark(firstScalar(t)); };
    // Holds either an item or a punctuation text, with the range it covers in the input.
    struct Unit {
        std::optional<Item> item;
        std::string punct;
        std::int64_t start = 0, end = 0;
    };
    std::vector<Unit> units;
    for (std::size_t k = 0; k < tokens.size();) {
        const RawToken& t = tokens[k];
        if (startsWithLetter(t)) {
            std::size_t last = k;
            std::vector<std::string> words{t.text};
            // Joins words linked by hyphens that touch both neighbours, so "well-known" is one
            // item and "well - known" is two words with a hyphen that is then ignored. Longer
            // chains grow by two tokens per round.
            while (last + 2 < tokens.size() && tokens[last + 1].text == "-" && tokens[last + 1].start == tokens[last].end &&
                   tokens[last + 2].start == tokens[last + 1].end && startsWithLetter(tokens[last + 2])) {
                words.push_back(tokens[last + 2].text);
                last += 2;
            }
            if (last > k) {
                units.push_back({Item{Item::Kind::hyph, {}, std::move(words)}, {}, t.start, tokens[last].end});
                k = last + 1;
                continue;
            }
        }
        // Digits count as words here too, since the caller may pass text that still holds some.
        if (startsWithLetter(t) || u_isdigit(static_cast<UChar32>(firstScalar(t))))
            units.push_back({Item{Item::Kind::word, t.text, {}}, {}, t.start, t.end});
        else units.push_back({std::nullopt, t.text, t.start, t.end});
        ++k;
    }

    std::string out;
    std::vector<Item> items;
    std::vector<bool> breakBefore;
    bool pendingBreak = false;
    // Converts the gathered items and resets the clause. Empty pieces are skipped so that they
    // leave no double blank. A pending break is dropped, as it has no meaning across a clause end.
    const auto flush = [&] {
        if (!items.empty()) {
            std::string joined;
            for (const auto& piece : phonemizeClause(items, true, breakBefore)) {
                if (piece.empty()) continue;
                if (!joined.empty()) joined += ' ';
                joined += piece;
            }
            out += joined;
        }
        items.clear();
        breakBefore.clear();
        pendingBreak = false;
    };
    for (std::size_t u = 0; u < units.size(); ++u) {
        const Unit& unit = units[u];
        if (unit.item) {
            items.push_back(*unit.item);
            // Must grow in step with items, because phonemizeClause reads both by the same index.
            breakBefore.push_back(pendingBreak);
            pendingBreak = false;
            continue;
        }
        std::string p = unit.punct;
        // Dashes end a clause like a semicolon, even when they touch the words beside them.
        if (p == "\xE2\x80\x94" || p == "\xE2\x80\x93") p = ";";
        // True for a mark with no blank on either side, as the point in "example.com", which is
        // then said as "dot" instead of ending the clause.
        const bool glued = u > 0 && units[u - 1].end == unit.start && u + 1 < units.size() && units[u + 1].start == unit.end;
        const bool ellipsis = p == "\xE2\x80\xA6";
        if (isClausePunct(p) || ellipsis) {
            if (glued && p == ".") {
                items.push_back(Item{Item::Kind::literal, "d\xCB\x88\xC9\x91\xCB\x90t", {}}); // dˈɑːt
                breakBefore.push_back(false);
            } else if (glued && p == "!") {
                items.push_back(Item{Item::Kind::literal, "\xCB\x88\xC9\x9Bkskl\xC9\x99m\xCB\x8C\x65\xC9\xAA\xCA\x83\xC9\x99n", {}});
                breakBefore.push_back(false);
            } else if (glued && p == ",") {
                // dropped: "a,b" stays one clause
            } else if (glued && p == "?") {
                flush();
            } else {
                flush();
                // An ellipsis ends the clause but leaves no sign in the result.
                if (!ellipsis) out += p;
                if (p == "," || p == ";" || p == ":") out += ' ';
            }
        } else if (isBreakMark(p)) {
            // A mark before the first word of a clause separates nothing and sets no break.
            if (!items.empty()) pendingBreak = true;
        }
    }
    // Text that does not end in punctuation still has its last clause waiting.
    flush();

    std::string collapsed;
    collapsed.reserve(out.size());
    // Keeps the first blank of a run; the ends are trimmed below. Text that yields nothing but
    // blanks gives an empty string.
    for (const char c : out)
        if (!(c == ' ' && !collapsed.empty() && collapsed.back() == ' ')) collapsed += c;
    const auto first = collapsed.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = collapsed.find_last_not_of(" \t");
    return collapsed.substr(first, last - first + 1);
}

std::optional<std::string> LuxTtsG2p::homograph(const std::string& word, const std::optional<std::string>& key) const {
    if (!key) return std::nullopt;
    const std::string lower = lowerText(word);
    const auto form = [&](const std::string& w) -> const std::string* {
        const auto it = homographs_.find(w);
        if (it == homographs_.end()) return nullptr;
        const auto variant = it->second.find(*key);
        return variant == it->second.end() ? nullptr : &variant->second;
    };
    // A word with forms of its own is settled here: when it lacks the wanted one, the stem is not
    // tried and the caller goes on to the ordinary row.
    if (homographs_.count(lower)) {
        const std::string* own = form(lower);
        return own ? std::optional<std::string>(*own) : std::nullopt;
    }
    // A form in "s" without forms of its own is its stem's verb or noun with the ending, as
    // the stem's row gives its plural: "she sows" and "the sows", "he records", "the bows".
    // A past form takes no "s".
    if ((*key == "verb" || *key == "noun") && lower.size() > 2 && endsWith(lower, "s"))
        if (const std::string* stem = form(lower.substr(0, lower.size() - 1))) return suffixS(*stem);
    return std::nullopt;
}

// Returns one pronunciation per unit, in text order, where a phrase of several words is one unit.
// The first pass groups items into units, the second runs forward to set homograph keys and
// pauses, and the third runs backward to choose the forms.
std::vector<std::string> LuxTtsG2p::phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                                    const std::vector<bool>& breakBefore) const {
    enum class Kind { phrase, word, hyph, literal };
    struct Unit {
        Kind kind;
        const PhraseEntry* entry = nullptr;
        std::size_t start = 0, length = 1;
        std::optional<std::string> key;
        bool pauseBefore = false;
        std::string result;
    };
    const std::size_t n = items.size();
    // A shorter list than items is allowed and means no further breaks.
    const auto breakAt = [&](std::size_t i) { return i < breakBefore.size() && breakBefore[i]; };

    std::vector<Unit> units;
    for (std::size_t j = 0; j < n;) {
        if (items[j].kind == Item::Kind::hyph) {
            units.push_back({Kind::hyph, nullptr, j, 1});
            ++j;
            continue;
        }
        if (items[j].kind == Item::Kind::literal) {
            units.push_back({Kind::literal, nullptr, j, 1});
            ++j;
            continue;
        }
        std::size_t taken = 0;
        const PhraseEntry* entry = nullptr;
        const std::size_t longest =
            std::min<std::size_t>(n - j, static_cast<std::size_t>(std::max<std::int64_t>(maxPhraseLength_, 1)));
        // Tries the longest run of words first, so a long phrase wins over a shorter one that
        // begins it. Single words are left to wordRule.
        for (std::size_t length = longest; length >= 2 && !taken; --length) {
            bool candidate = true;
            std::string key;
            for (std::size_t i = j; i < j + length && candidate; ++i) {
                // A phrase takes plain words and may start after a break but not reach across one.
                candidate = items[i].kind == Item::Kind::word && (i == j || !breakAt(i));
                if (i > j) key += ' ';
                key += lowerText(items[i].text);
            }
            if (!candidate) continue;
            const auto found = phrases_.find(key);
            if (found == phrases_.end()) continue;
            const PhraseEntry& e = found->second;
            const bool atEnd = j + length == n, atStart = clauseInitial && j == 0;
            // A known phrase is taken just when it has a form for this position; a final form
            // alone counts at the clause end and a start form at its beginning. Otherwise shorter
            // phrases get their chance.
            if (e.mid || e.midcap || e.vowel || e.rvar || (atEnd && e.final) ||
                (atStart && (e.start || e.startcap) && (!e.atEndOnly || atEnd))) {
                taken = length;
                entry = &e;
            }
        }
        if (taken) {
            units.push_back({Kind::phrase, entry, j, taken});
            j += taken;
        } else {
            units.push_back({Kind::word, nullptr, j, 1});
            ++j;
        }
    }

    Counters counters;
    int counted = 0;
    for (Unit& unit : units) {
        // The count measures the stretch since the last break or pause, so a written break starts
        // it afresh.
        if (breakAt(unit.start)) counted = 0;
        if (unit.kind == Kind::word) {
            const std::string& word = items[unit.start].text;
            // Read before the word's own cue is applied below, so a cue word affects the words
            // after it and not itself.
            unit.key = counters.homographKey(word);
            // A pause goes before such a word once at least two items have been spoken since the
            // last one, and not before the last item of the clause. The word itself is left out of
            // the new count.
            if (pauseWords_.count(lowerText(word)) && counted >= 2 && unit.start + 1 != n) {
                unit.pauseBefore = true;
                counted = 0;
            }
        }
        // Words inside a phrase act as cues too, although the phrase itself takes no homograph
        // key.
        for (std::size_t i = unit.start; i < unit.start + unit.length; ++i) {
            if (items[i].kind == Item::Kind::word) {
                const auto flag = flagWord(items[i].text);
                if (flag) {
                    if (pastf_.count(*flag)) {
                        counters.verbWindow = 0;
                        counters.nounWindow = 0;
                        // The countdown below already runs for the cue word itself, so 3 reaches
                        // the next two words, and the 2 set by the other cues reaches the next
                        // one.
                        counters.pastWindow = 3;
                    } else if (verbf_.count(*flag)) {
                        counters.verbWindow = 2;
                        counters.verbSWindow = 0;
                        counters.nounWindow = 0;
                    } else if (verbsf_.count(*flag)) {
                        // The values follow the declaration order of the windows: verb, verb in
                        // "s", noun, past. Reordering those fields would change what this sets.
                        counters = {0, 2, 0, 0};
                    } else if (nounf_.count(*flag)) {
                        counters = {0, 0, 2, 0};
                    }
                }
                // Words in the verbextend set do not use up a window, so the cue passes over them
                // to the word behind.
                if (!flag || !verbextend_.count(*flag))
                    for (int* window : {&counters.verbWindow, &counters.verbSWindow, &counters.nounWindow, &counters.pastWindow})
                        if (*window > 0) --*window;
            }
            if (!unit.pauseBefore) ++counted;
        }
    }

    std::optional<char32_t> nextFirstPhone;
    bool nextIsBreak = false, stressedAfter = false, stressPending = false;
    // Runs from the last unit to the first, because a form depends on the sound, the break and the
    // stress that come after it, which must be decided already.
    for (auto it = units.rbegin(); it != units.rend(); ++it) {
        Unit& unit = *it;
        const bool atEnd = unit.start + unit.length == n;
        const bool atStart = clauseInitial && unit.start == 0;
        switch (unit.kind) {
        case Kind::phrase: {
            std::vector<std::string> words;
            for (std::size_t i = unit.start; i < unit.start + unit.length; ++i) words.push_back(items[i].text);
            unit.result = selectPhrase(*unit.entry, words, atEnd, atStart, nextFirstPhone, nextIsBreak);
            break;
        }
        case Kind::word:
            unit.result = wordRule(items[unit.start].text, unit.key, atEnd, atStart, nextFirstPhone, nextIsBreak, stressPending);
            break;
        case Kind::hyph:
            unit.result = selectHyph(items[unit.start].words, unit.key, atEnd, atStart, nextFirstPhone, nextIsBreak, stressedAfter);
            stressPending = stressedAfter;
            break;
        case Kind::literal: unit.result = items[unit.start].text; break;
        }
        if (contains(unit.result, primaryStress)) stressPending = stressedAfter = true;
        // An empty pronunciation leaves no next sound, so the unit before it gets no form for a
        // following vowel or "ɹ".
        nextFirstPhone = firstPhone(unit.result);
        // A pause or break before this unit is what the unit to its left sees as coming next.
        nextIsBreak = unit.pauseBefore || breakAt(unit.start);
    }
    std::vector<std::string> results;
    results.reserve(units.size());
    for (Unit& unit : units) results.push_back(std::move(unit.result));
    return results;
}

// The order sets the priority: capitals read as letters, then the homograph form the context asks
// for, then the row's variant, then the fallback for unknown words. An unfitting or missing
// homograph form falls through to the row.
std::string LuxTtsG2p::wordRule(const std::string& word, const std::optional<std::string>& key, bool atEnd, bool atStart,
                                std::optional<char32_t> nextFirstPhone, bool nextIsBreak, bool& stressPending) const {
    const std::u32string scalars = decode(word);
    if (readAsLetters(scalars, *this)) return spellLetters(word);
    if (auto h = homograph(word, key)) return *h;
    const Row* row = lookup(word);
    if (!row) return oovPron(word);
    bool unstressed = false;
    std::string result = rowVariant(*row, atEnd, atStart, nextFirstPhone, nextIsBreak, stressPending, &unstressed);
    if (unstressed) stressPending = false;
    return result;
}

// Tries the phrase's forms by position: clause start, clause end, following sound, then middle.
// The forms for a capitalised first word precede their plain counterparts.
std::string LuxTtsG2p::selectPhrase(const PhraseEntry& e, const std::vector<std::string>& tokens, bool atEnd, bool atStart,
                                    std::optional<char32_t> nextFirstPhone, bool nextIsBreak) const {
    const bool cap = !tokens.empty() && !tokens.front().empty() && isUpper(decode(tokens.front()).front());
    if (atStart) {
        if (cap && e.startcap) return *e.startcap;
        if (e.start) return *e.start;
    }
    if (atEnd && e.final) return *e.final;
    // At the clause end or before a break the next sound does not touch the phrase, so no linking
    // form is used.
    if (nextFirstPhone && !atEnd && !nextIsBreak) {
        if (*nextFirstPhone == rSound && e.rvar) return *e.rvar;
        if (isVowelScalar(*nextFirstPhone) && e.vowel) return *e.vowel;
    }
    if (!atEnd) {
        if (cap && e.midcap) return *e.midcap;
        if (e.mid) return *e.mid;
    }
    // Reached when no form fits, such as for a phrase that has just a vowel form and meets a
    // consonant. The words are then said one by one, the last with its final form at the clause
    // end.
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::string pronunciation;
        if (const Row* row = lookup(tokens[i]))
            pronunciation = (atEnd && i + 1 == tokens.size()) ? row->final().value_or(row->mid) : row->mid;
        else pronunciation = oovPron(tokens[i]);
        if (i) out += ' ';
        out += pronunciation;
    }
    return out;
}

// Tries the hyphenated spelling as a word of its own, then the pieces joined without hyphens, and
// then reads piece by piece.
std::string LuxTtsG2p::selectHyph(const std::vector<std::string>& words, const std::optional<std::string>& flag, bool atEnd,
                                  bool atStart, std::optional<char32_t> nextFirstPhone, bool nextIsBreak, bool stressedAfter) const {
    std::string joined;
    for (std::size_t i = 0; i < words.size(); ++i) joined += (i ? "-" : "") + words[i];
    if (const Row* row = lookup(joined)) {
        if (auto h = homograph(joined, flag)) return *h;
        return rowVariant(*row, atEnd, atStart, nextFirstPhone, nextIsBreak, stressedAfter);
    }
    // A word broken between its syllables, as a line end in extracted text leaves it
    // ("recog-nition"), is the word its letters spell when a piece is no word of its own; a
    // compound of words ("co-op", "re-sign") stays what its pieces say.
    if (std::any_of(words.begin(), words.end(), [&](const std::string& word) { return lookup(word) == nullptr; })) {
        std::string letters;
        for (const auto& word : words) letters += word;
        // When the joined letters are no word either, the pieces are read as below.
        if (const Row* row = lookup(letters)) {
            if (auto h = homograph(letters, flag)) return *h;
            return rowVariant(*row, atEnd, atStart, nextFirstPhone, nextIsBreak, stressedAfter);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const Row* row = lookup(word);
        // Inner pieces take their middle form, since just the last one meets the next word or the
        // clause end and so needs a variant. The pieces are joined without a blank, so the
        // compound sounds as one word.
        if (i + 1 < words.size()) {
            out += row ? std::string(row->mid) : oovPron(word);
            continue;
        }
        const std::u32string scalars = decode(word);
        if (readAsLetters(scalars, *this)) out += spellLetters(word);
        else if (!row) out += oovPron(word);
        else out += rowVariant(*row, atEnd, atStart, nextFirstPhone, nextIsBreak, stressedAfter);
    }
    return out;
}

} // namespace kelvane
