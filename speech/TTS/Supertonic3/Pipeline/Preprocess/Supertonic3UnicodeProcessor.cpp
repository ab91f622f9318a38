/*
 * Turns text into fixed-width rows of model ids. The text is normalised, rid of emoji, reduced to
 * plainer punctuation and wrapped in a language tag; then it is split into code points, and each
 * one's value is the index of its id in the table. Encoding cuts what exceeds the row and builds a
 * mask over the used positions. The length query runs the same preprocessing without the cut, so a
 * caller can learn beforehand whether a text fits.
 */
#include "speech/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.h"

#include "speech/TTS/Shared/IcuRegex.h"
#include "speech/TTS/Shared/TtsText.h"
#include "speech/TTS/Supertonic3/Supertonic3Constants.h"
#include "speech/TTS/Supertonic3/Supertonic3Error.h"

#include <unicode/normalizer2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace kelvane {

namespace {

struct Replacement {
    std::string_view search;
    std::string_view replacement;
};

// Applied from top to bottom, each entry to the result of the one before. Separators become a
// space and not nothing, which keeps words apart: "and/or" reads "and or".
constexpr std::array<Replacement, 15> symbolReplacements = {{
    {"\u2013", "-"},
    {"\u2014", "-"},
    {"_", " "},
    {"\u201C", "\""},
    {"\u201D", "\""},
    {"\u2018", "'"},
    {"\u2019", "'"},
    {"`", "'"},
    {"[", " "},
    {"]", " "},
    {"|", " "},
    {"/", " "},
    {"#", " "},
    {"\u2192", " "},
    {"\u2190", " "},
}};

constexpr std::array<std::string_view, 5> decorativeSymbols = {"\u2665", "\u2606", "\u2661", "\u00A9", "\\"};

// The abbreviations match only with their comma, and lower case only. Doubled spaces that arise
// here ("e.g., x") are collapsed later in preprocess.
constexpr std::array<Replacement, 3> expressionReplacements = {{
    {"@", " at "},
    {"e.g.,", "for example, "},
    {"i.e.,", "that is, "},
}};

constexpr std::array<std::string_view, 7> spacedPunctuation = {" ,", " .", " !", " ?", " ;", " :", " '"};

// One pass over the text, left to right, without looking at what was put in.
void replaceAll(std::string& text, std::string_view search, std::string_view replacement) {
    // An empty search string would match at the same place for ever, since `from` would not
    // advance.
    if (search.empty()) return;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(search); at != std::string::npos; at = text.find(search, from)) {
        out.append(text, from, at - from);
        out.append(replacement);
        from = at + search.size();
    }
    // Each match moves `from` past at least one byte, so 0 means nothing was found and the text
    // stays as it is.
    if (from == 0) return;
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

bool isEmoji(UChar32 c) {
    return (c >= 0x2600 && c <= 0x27BF) || (c >= 0x1F1E6 && c <= 0x1F1FF) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x1F680 && c <= 0x1FAFF);
}

std::string nfkdWithoutEmoji(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // If normalisation fails, the text goes on as it was and still loses its emoji.
    if (U_SUCCESS(status) && nfkd) {
        icu::UnicodeString normalised = nfkd->normalize(unicode, status);
        if (U_SUCCESS(status)) unicode = normalised;
    }
    icu::UnicodeString kept;
    for (int32_t i = 0; i < unicode.length();) {
        const UChar32 c = unicode.char32At(i);
        if (!isEmoji(c)) kept.append(c);
        // Advances by two units for a code point outside the BMP, so a surrogate pair is read once
        // and as a whole.
        i += U16_LENGTH(c);
    }
    std::string out;
    kept.toUTF8String(out);
    return out;
}

// The scalars of a UTF-8 text; malformed bytes read as U+FFFD.
std::vector<UChar32> scalars(std::string_view text) {
    std::vector<UChar32> out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT moves past malformed bytes and gives a negative value, so the loop ends on such
        // input too.
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

} // namespace

std::string Supertonic3UnicodeProcessor::preprocess(std::string_view input, std::string_view lang) {
    static const IcuRegex whitespaceRun("\\s+");
    static const IcuRegex closingMark(
        "[.!?;:,'\"\u201C\u201D\u2018\u2019)\\]}\u2026\u3002\u300D\u300F\u3011\u3009\u300B\u203A\u00BB]$");

    std::string text = nfkdWithoutEmoji(TtsText::readingForm(input));
    // Curly quotes must become straight ones before the later steps, which look for straight
    // quotes only.
    for (const auto& [search, replacement] : symbolReplacements) replaceAll(text, search, replacement);
    for (const auto symbol : decorativeSymbols) replaceAll(text, symbol, "");
    for (const auto& [search, replacement] : expressionReplacements) replaceAll(text, search, replacement);
    for (const auto pair : spacedPunctuation) replaceAll(text, pair, pair.substr(1));
    while (text.find("\"\"") != std::string::npos) replaceAll(text, "\"\"", "\"");
    while (text.find("''") != std::string::npos) replaceAll(text, "''", "'");
    // Comes after the replacements, because they put in spaces of their own.
    text = whitespaceRun.replacingMatches(text, [](const std::vector<std::string>&) { return std::optional<std::string>(" "); });
    // Must precede the check for a closing mark: a space at the end would hide the mark and a
    // second one would be added.
    text = TtsText::trimmingWhitespacesAndNewlines(text);
    // An empty text gets no full stop and ends up as the bare pair of tags.
    if (!text.empty() && !closingMark.firstMatch(icu::UnicodeString::fromUTF8(text))) text += ".";
    const std::string code(lang);
    return "<" + code + ">" + text + "</" + code + ">";
}

// The tags count as well: "<en>Hello world.</en>" has 21 code points, 9 of them from the tags.
std::int64_t Supertonic3UnicodeProcessor::encodedLength(std::string_view text, std::string_view lang) {
    return static_cast<std::int64_t>(scalars(preprocess(text, lang)).size());
}

std::vector<std::vector<std::vector<float>>> Supertonic3UnicodeProcessor::mask(const std::vector<std::int64_t>& lengths,
                                                                               std::int64_t maxLen) {
    // A negative width gives empty rows, where the conversion to an unsigned size would ask for a
    // huge one.
    const std::int64_t width = std::max<std::int64_t>(maxLen, 0);
    std::vector<std::vector<std::vector<float>>> masks;
    masks.reserve(lengths.size());
    for (const auto length : lengths) {
        std::vector<float> row(static_cast<std::size_t>(width), 0.0f);
        // Clamping keeps the fill inside the row: length 5 at width 3 sets three ones, and a
        // negative length sets none.
        std::fill_n(row.begin(), std::clamp<std::int64_t>(length, 0, width), 1.0f);
        masks.push_back({std::move(row)});
    }
    return masks;
}

Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(const std::vector<std::string>& texts,
                                                                         const std::vector<std::string>& languages) const {
    if (texts.size() != languages.size()) throw std::invalid_argument("one language code per text");
    constexpr std::int64_t width = Supertonic3Constants::textTFixed;
    Encoded encoded;
    std::vector<std::int64_t> lengths;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Thrown from inside the loop, so rows already built for earlier texts are discarded with
        // the local result.
        if (!Supertonic3Constants::isAvailableLanguage(languages[i])) throw Supertonic3Error::unsupportedLanguage(languages[i]);
        const std::vector<UChar32> points = scalars(preprocess(texts[i], languages[i]));
        // Longer texts are cut here without an error, and the closing tag is the first thing to
        // go.
        const std::int64_t length = std::min<std::int64_t>(static_cast<std::int64_t>(points.size()), width);
        std::vector<std::int64_t> row(static_cast<std::size_t>(width), 0);
        for (std::int64_t p = 0; p < length; ++p) {
            const auto v = static_cast<std::size_t>(points[static_cast<std::size_t>(p)]);
            // The bounds check comes before the lookup, as a code point may lie beyond the end of
            // the table. "A" has the value 65 and takes element 65.
            row[static_cast<std::size_t>(p)] = v < indexer_.size() ? indexer_[v] : -1;
        }
        encoded.ids.push_back(std::move(row));
        lengths.push_back(length);
    }
    encoded.mask = mask(lengths, width);
    return encoded;
}

} // namespace kelvane
