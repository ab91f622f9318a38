#include "speech/TTS/SSML/SSMLTagParser.h"

#include "platform/text/Utf8.h"
#include "speech/TTS/Shared/IcuRegex.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace kelvane::SSMLTagParser {

namespace {

constexpr std::string_view ssmlNamespace = "http://www.w3.org/2001/10/synthesis";

std::string utf8Of(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// An element `name` as XML writers put it down. Groups: 1 the prefix with its colon ("" when
// unprefixed), 2 the attribute text, 3 "/" when the element closes itself, 4 the content.
// Attribute values are quoted runs that may hold ">" (canonical XML leaves it bare) but no
// "<"; the end tag may carry blanks before its ">".
std::string elementPattern(std::string_view name) {
    const std::string n(name);
    // The attribute run is possessive: its alternatives start with different characters, so
    // giving one back could never lead to a match, only to time spent on a long run of blanks.
    return "<((?:[A-Za-z_][\\w.\\-]*:)?)" + n + "(\\s(?:[^<>\"'/]|/(?!>)|\"[^<\"]*\"|'[^<']*')*+)(?:(/)>|>([^<]*)</\\1" + n + "\\s*>)";
}

// An XML character reference's scalar when XML allows it in a document.
std::optional<char32_t> referencedScalar(std::string_view digits, std::uint32_t base) {
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        std::uint32_t digit = base;
        if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
        if (value > 0x10FFFF) return std::nullopt;
    }
    const bool allowed = value == 0x9 || value == 0xA || value == 0xD || (value >= 0x20 && value <= 0xD7FF) ||
                         (value >= 0xE000 && value <= 0xFFFD) || value >= 0x10000;
    if (!allowed) return std::nullopt;
    return static_cast<char32_t>(value);
}

// The text an XML reader sees in character data: the five predefined entities and character
// references resolved. Writers escape "&", "<" and quotes this way, and ElementTree's default
// ASCII output writes every other character as a reference ("t&#601;m" for "təm"). Anything
// that is not a well-formed reference ("R&D", "&nbsp;", "&#0;") stays as written.
std::string characterData(std::string_view text) {
    const auto isNameCharacter = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '#';
    };
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) break;
        out.append(text.substr(i, amp + 1 - i));
        i = amp + 1;
        std::size_t end = i;
        while (end < text.size() && isNameCharacter(text[end])) ++end;
        if (end == text.size() || text[end] != ';') continue;
        const std::string_view name = text.substr(i, end - i);
        std::optional<char32_t> scalar;
        if (name == "lt") scalar = U'<';
        else if (name == "gt") scalar = U'>';
        else if (name == "amp") scalar = U'&';
        else if (name == "quot") scalar = U'"';
        else if (name == "apos") scalar = U'\'';
        else if (name.size() > 2 && name[0] == '#' && name[1] == 'x') scalar = referencedScalar(name.substr(2), 16);
        else if (name.size() > 1 && name[0] == '#') scalar = referencedScalar(name.substr(1), 10);
        if (!scalar) continue;
        out.pop_back(); // the "&"
        tolvek::text::appendUtf8(out, *scalar);
        i = end + 1;
    }
    out.append(text.substr(i));
    return out;
}

// An attribute value as an XML reader gives it: each literal line end (CR LF, CR or LF) and
// tab is a space, then references are resolved, so "&#10;" still gives a line break.
std::string attributeValue(const icu::UnicodeString& written) {
    std::string raw = utf8Of(written);
    std::string normalised;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        normalised += c == '\r' || c == '\n' || c == '\t' ? ' ' : c;
    }
    return characterData(normalised);
}

// The value of attribute `name` (any letter case) in an element's attribute text; the first
// occurrence wins. The text is read as name="value" or name='value' pairs, so a value may hold
// the other kind of quote ("it's", X-SAMPA's '"' stress mark) and a name inside another
// attribute's value, or a longer name ending in `name` ("data-ph"), is not taken for it.
// Whatever does not read as a pair is stepped over.
std::optional<std::string> attribute(const icu::UnicodeString& attributes, const char* name) {
    const icu::UnicodeString wanted = icu::UnicodeString::fromUTF8(name);
    const std::int32_t length = attributes.length();
    const auto isBlank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    const auto endsName = [](char16_t c) { return c == u'=' || c == u'/' || c == u'>' || c == u'"' || c == u'\''; };
    const auto skipBlanks = [&](std::int32_t i) {
        while (i < length && isBlank(attributes.charAt(i))) ++i;
        return i;
    };
    const auto isQuote = [](char16_t c) { return c == u'"' || c == u'\''; };
    std::int32_t i = 0;
    while (i < length) {
        i = skipBlanks(i);
        if (i < length && isQuote(attributes.charAt(i))) {
            // A quoted run with no name before it is stepped over whole.
            const std::int32_t close = attributes.indexOf(attributes.charAt(i), i + 1);
            if (close < 0) return std::nullopt;
            i = close + 1;
            continue;
        }
        const std::int32_t nameStart = i;
        while (i < length && !isBlank(attributes.charAt(i)) && !endsName(attributes.charAt(i))) ++i;
        const std::int32_t nameEnd = i;
        i = skipBlanks(i);
        if (nameEnd == nameStart || i >= length || attributes.charAt(i) != u'=') {
            if (i == nameStart) ++i; // a stray "=" or "/"
            continue;
        }
        i = skipBlanks(i + 1);
        if (i >= length || !isQuote(attributes.charAt(i))) continue;
        const std::int32_t close = attributes.indexOf(attributes.charAt(i), i + 1);
        if (close < 0) return std::nullopt;
        const icu::UnicodeString value(attributes, i + 1, close - i - 1);
        i = close + 1;
        if (icu::UnicodeString(attributes, nameStart, nameEnd - nameStart).caseCompare(wanted, U_FOLD_CASE_DEFAULT) == 0) {
            return attributeValue(value);
        }
    }
    return std::nullopt;
}

// The prefixes the text binds to the SSML namespace (ElementTree writes "ns0:" unless told
// a prefix of its own).
std::vector<icu::UnicodeString> ssmlPrefixes(const icu::UnicodeString& text) {
    static const IcuRegex declarationPattern("\\bxmlns:([A-Za-z_][\\w.\\-]*)\\s*=\\s*(?:\"([^\"<]*)\"|'([^'<]*)')");
    std::vector<icu::UnicodeString> prefixes;
    for (const IcuRegex::Match& declaration : declarationPattern.allMatches(text)) {
        if (attributeValue(declaration.groups[2] + declaration.groups[3]) == ssmlNamespace) {
            prefixes.push_back(declaration.groups[1] + ":");
        }
    }
    return prefixes;
}

// Stretches of the text that hold no elements however they read: comments, CDATA sections and
// processing instructions. One left open is not recognised (malformed markup stays text).
std::vector<std::pair<std::int32_t, std::int32_t>> literalStretches(const icu::UnicodeString& text) {
    struct Kind {
        icu::UnicodeString open;
        icu::UnicodeString close;
        bool closes = true; // false once an opening was found with no close after it
    };
    Kind kinds[] = {{u"<!--", u"-->"}, {u"<![CDATA[", u"]]>"}, {u"<?", u"?>"}};
    std::vector<std::pair<std::int32_t, std::int32_t>> stretches;
    std::int32_t i = text.indexOf(u'<');
    while (i >= 0) {
        std::int32_t next = i + 1;
        for (Kind& kind : kinds) {
            if (!kind.closes || text.compare(i, kind.open.length(), kind.open) != 0) continue;
            const std::int32_t close = text.indexOf(kind.close, i + kind.open.length());
            if (close < 0) {
                kind.closes = false;
                break;
            }
            next = close + kind.close.length();
            stretches.emplace_back(i, next);
            break;
        }
        i = text.indexOf(u'<', next);
    }
    return stretches;
}

} // namespace

std::vector<SSMLParsedTag> parse(const std::string& text) {
    static const IcuRegex phonemePattern(elementPattern("phoneme"), true);
    static const IcuRegex subPattern(elementPattern("sub"), true);
    static const IcuRegex sayAsPattern(elementPattern("say-as"), true);

    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    if (unicode.indexOf(u'<') < 0) return {};
    const std::vector<icu::UnicodeString> prefixes = ssmlPrefixes(unicode);
    const std::vector<std::pair<std::int32_t, std::int32_t>> literals = literalStretches(unicode);
    const auto recognisable = [&](const IcuRegex::Match& match) {
        const icu::UnicodeString& prefix = match.groups[1];
        if (!prefix.isEmpty() && std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) return false;
        // The stretches come in order and apart: only the first one ending after the start can meet it.
        const auto literal = std::upper_bound(literals.begin(), literals.end(), match.start,
                                              [](std::int32_t start, const auto& stretch) { return start < stretch.second; });
        return literal == literals.end() || match.end <= literal->first;
    };
    // A self-closing element has empty content, as "<sub alias='x'></sub>" has.
    const auto content = [](const IcuRegex::Match& match) { return characterData(utf8Of(match.groups[4])); };

    std::vector<SSMLParsedTag> tags;
    const auto add = [&](const IcuRegex::Match& match, SSMLParsedTag::TagType type) {
        tags.push_back(SSMLParsedTag{std::move(type), match.start, match.end});
    };
    for (const IcuRegex::Match& match : phonemePattern.allMatches(unicode)) {
        if (!recognisable(match)) continue;
        const std::optional<std::string> ph = attribute(match.groups[2], "ph");
        if (!ph) continue;
        add(match, SSMLParsedTag::Phoneme{attribute(match.groups[2], "alphabet").value_or("ipa"), *ph, content(match)});
    }
    for (const IcuRegex::Match& match : subPattern.allMatches(unicode)) {
        if (!recognisable(match)) continue;
        const std::optional<std::string> alias = attribute(match.groups[2], "alias");
        if (!alias) continue;
        add(match, SSMLParsedTag::Sub{*alias, content(match)});
    }
    for (const IcuRegex::Match& match : sayAsPattern.allMatches(unicode)) {
        if (!recognisable(match)) continue;
        const std::optional<std::string> interpretAs = attribute(match.groups[2], "interpret-as");
        if (!interpretAs) continue;
        add(match, SSMLParsedTag::SayAs{*interpretAs, attribute(match.groups[2], "format"), content(match)});
    }
    std::stable_sort(tags.begin(), tags.end(), [](const SSMLParsedTag& a, const SSMLParsedTag& b) { return a.start > b.start; });
    return tags;
}

} // namespace kelvane::SSMLTagParser
