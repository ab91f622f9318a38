/*
 * Implements the text rules on top of ICU along two routes. Case mapping and normalisation convert
 * UTF-8 to ICU's UTF-16 strings and back, while scalar decoding and character splitting work on
 * the UTF-8 bytes directly. The classification functions take single scalars, and the text-level
 * filters and splitters are built from `scalars`, those tests and `utf8`. ICU failures in
 * normalisation or boundary analysis surface as std::runtime_error. The only state kept here
 * between calls is a break iterator per thread.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace kelvane::VocabularyText {

namespace {

// Malformed bytes become U+FFFD during this conversion, so whatever passes through it comes back
// as valid UTF-8.
icu::UnicodeString toUnicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

// ICU owns the returned instance as a shared singleton, so callers hold a reference and must not
// delete it. The same goes for `nfc` and `nfd`.
const icu::Normalizer2& nfkc() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status) || !instance) throw std::runtime_error("Unicode normalisation data is unavailable");
    return *instance;
}

const icu::Normalizer2& nfc() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !instance) throw std::runtime_error("Unicode normalisation data is unavailable");
    return *instance;
}

const icu::Normalizer2& nfd() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || !instance) throw std::runtime_error("Unicode normalisation data is unavailable");
    return *instance;
}

icu::UnicodeString normalized(const icu::Normalizer2& form, const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString result = form.normalize(text, status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
    return result;
}

// One character iterator per thread: making one costs far more than splitting a term.
icu::BreakIterator& characterIterator() {
    // If creation throws, the variable stays uninitialised and the thread's next call tries again.
    // The root locale keeps boundaries the same for every user.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made) throw std::runtime_error("Unicode character boundaries are unavailable");
        return made;
    }();
    return *iterator;
}

} // namespace

bool isValidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    // U8_NEXT takes 32-bit offsets, so a longer text is refused before the narrowed `length` is
    // used. An empty text is valid.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    for (std::int32_t offset = 0; offset < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        // U8_NEXT yields a negative value for an ill-formed sequence, such as a lone 0xC3 at the
        // end, an overlong form or an encoded surrogate.
        if (c < 0) return false;
    }
    return true;
}

std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> result;
    // Each scalar consumes at least one byte, so the byte count is an upper bound and the vector
    // does not grow in the loop.
    result.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t offset = 0;
    while (offset < length) {
        // U8_NEXT works on 32-bit offsets; long texts are decoded piece by piece, each
        // piece ending before a lead byte so no sequence is cut in two.
        std::int64_t end = std::min<std::int64_t>(length, offset + (1 << 30));
        // A UTF-8 sequence has at most three continuation bytes, so three steps back suffice. If
        // the cut falls on the third byte of a four-byte sequence, two steps reach its lead byte
        // and the whole sequence goes to the next piece. The limit also keeps a malformed run of
        // continuation bytes from pulling `end` back further.
        for (int back = 0; end < length && back < 3 && (bytes[end] & 0xC0) == 0x80; ++back) --end;
        const auto chunk = static_cast<std::int32_t>(end - offset);
        std::int32_t inner = 0;
        while (inner < chunk) {
            UChar32 c = 0;
            U8_NEXT(bytes + offset, inner, chunk, c);
            // U8_NEXT advances even over malformed input, so the loop ends and decoding resumes
            // after the bad bytes.
            result.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
        }
        offset += inner;
    }
    return result;
}

std::string utf8(char32_t scalar) {
    char buffer[4];
    std::int32_t length = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), length, 4, static_cast<UChar32>(scalar), error);
    // A surrogate or a value above U+10FFFF cannot be encoded; the bytes of U+FFFD are returned in
    // its place.
    if (error) return "\xEF\xBF\xBD";
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> result;
    if (text.empty()) return result;
    UErrorCode status = U_ZERO_ERROR;
    // The UText refers to the caller's bytes without copying them, so `text` must stay alive while
    // the iterator uses it.
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode text could not be read");
    icu::BreakIterator& breaks = characterIterator();
    breaks.setText(utext, status);
    if (U_FAILURE(status)) {
        utext_close(utext);
        throw std::runtime_error("Unicode character boundaries are unavailable");
    }
    // Over UTF-8 text the boundaries are byte offsets.
    int32_t start = breaks.first();
    // Each pair of neighbouring boundaries delimits one character. For "e" + U+0301 + "a" the
    // boundaries are 0, 3 and 4, which gives a piece of three bytes and one of a single byte.
    for (int32_t end = breaks.next(); end != icu::BreakIterator::DONE; start = end, end = breaks.next()) {
        result.emplace_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    // The iterator keeps a pointer to the text; leave it on an empty one.
    UErrorCode resetStatus = U_ZERO_ERROR;
    // The iterator outlives this call, so it is moved off the caller's text before that text's
    // UText is closed.
    UText* empty = utext_openUTF8(nullptr, "", 0, &resetStatus);
    breaks.setText(empty, resetStatus);
    utext_close(empty);
    utext_close(utext);
    return result;
}

// Counts by building the full list, so it costs as much as `characters`. A decomposed "é" counts
// as 1.
std::size_t characterCount(std::string_view text) { return characters(text).size(); }

std::string uppercased(std::string_view text) {
    icu::UnicodeString unicode = toUnicode(text);
    // The root locale makes "i" become "I" even on a Turkish system. The length can change: "ß"
    // becomes "SS".
    unicode.toUpper(icu::Locale::getRoot());
    return toUtf8(unicode);
}

// These test the derived properties, which are wider than the categories Lu and Ll: the circled
// "Ⓐ" is uppercase though its category is a symbol.
bool isUppercase(char32_t scalar) { return u_isUUppercase(static_cast<UChar32>(scalar)); }
bool isLowercase(char32_t scalar) { return u_isULowercase(static_cast<UChar32>(scalar)); }

std::string compatibilityComposed(std::string_view text) { return toUtf8(normalized(nfkc(), toUnicode(text))); }

std::string foldingDiacritics(std::string_view text) {
    const icu::UnicodeString decomposed = normalized(nfd(), toUnicode(text));
    icu::UnicodeString kept;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        // Only nonspacing marks go; spacing and enclosing marks stay, as do letters without a
        // decomposition, such as "ø".
        if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
        i += U16_LENGTH(c);
    }
    // Decomposition also splits Hangul syllables into their parts; composing again restores them.
    return toUtf8(normalized(nfc(), kept));
}

std::string canonicallyComposed(std::string_view text) { return toUtf8(normalized(nfc(), toUnicode(text))); }
std::string canonicallyDecomposed(std::string_view text) { return toUtf8(normalized(nfd(), toUnicode(text))); }

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    // Identical bytes need no normalisation. Beyond this point malformed sequences have turned
    // into U+FFFD, so texts that differ only in which bad bytes they hold can compare equal.
    if (a == b) return true;
    return normalized(nfc(), toUnicode(a)) == normalized(nfc(), toUnicode(b));
}

bool isControl(char32_t scalar) {
    const auto type = u_charType(static_cast<UChar32>(scalar));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isFormat(char32_t scalar) { return u_charType(static_cast<UChar32>(scalar)) == U_FORMAT_CHAR; }

bool isRemovableFormat(char32_t scalar) { return isFormat(scalar) && scalar != U'\u200C' && scalar != U'\u200D'; }

std::string removingFormatCharacters(std::string_view text) {
    std::string result;
    // The text is rebuilt scalar by scalar, so malformed sequences come out as U+FFFD, while emoji
    // joined with U+200D stay in one piece.
    for (const char32_t c : scalars(text)) {
        if (!isRemovableFormat(c)) result += utf8(c);
    }
    return result;
}

// Marks count too, so the U+0301 of a decomposed "é" passes just as its base letter does.
bool isLetter(char32_t scalar) { return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0; }

// TAB is tested by value because its category is control, not space separator. Line feeds are left
// to `isLineBreak`.
bool isWhiteSpace(char32_t scalar) { return scalar == U'\t' || u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR; }

bool isDecimalDigit(char32_t scalar) { return u_charType(static_cast<UChar32>(scalar)) == U_DECIMAL_DIGIT_NUMBER; }

bool isLineBreak(char32_t scalar) {
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

bool hasVisibleLetterOrDigit(std::string_view text) {
    for (const char32_t c : scalars(text)) {
        const auto scalar = static_cast<UChar32>(c);
        // Category alone would admit U+3164, a letter that shows nothing; the ignorable test
        // rejects it. Numbers outside the decimal digits, such as "½", do count.
        if ((U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_N_MASK)) != 0 &&
            !u_hasBinaryProperty(scalar, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
            return true;
    }
    return false;
}

std::vector<std::string> splitAtWhiteSpace(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (const char32_t c : scalars(text)) {
        if (!isWhiteSpace(c) && !isLineBreak(c)) {
            word += utf8(c);
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            word.clear();
        }
    }
    // The last word has no separator after it and must be stored here.
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

} // namespace kelvane::VocabularyText
