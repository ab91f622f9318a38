#include "speech/TTS/SSML/SSMLTagParser.h"

#include "speech/TTS/Shared/IcuRegex.h"

#include <algorithm>
#include <optional>

namespace kelvane::SSMLTagParser {

namespace {

std::string utf8Of(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The value of attribute `name` in an element's attribute text: between a single or double
// quote and the next quote of either kind; the first occurrence wins.
std::optional<std::string> attribute(const icu::UnicodeString& attributes, const char* name) {
    const IcuRegex pattern(std::string("\\b") + name + "\\s*=\\s*[\"']([^\"']*)[\"']", true);
    const std::optional<IcuRegex::Match> match = pattern.firstMatch(attributes);
    if (!match) return std::nullopt;
    return utf8Of(match->groups[1]);
}

} // namespace

std::vector<SSMLParsedTag> parse(const std::string& text) {
    static const IcuRegex phonemePattern("<phoneme\\s+([^>]+)>([^<]*)</phoneme>", true);
    static const IcuRegex subPattern("<sub\\s+([^>]+)>([^<]*)</sub>", true);
    static const IcuRegex sayAsPattern("<say-as\\s+([^>]+)>([^<]*)</say-as>", true);

    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    std::vector<SSMLParsedTag> tags;
    const auto add = [&](const IcuRegex::Match& match, SSMLParsedTag::TagType type) {
        tags.push_back(SSMLParsedTag{std::move(type), match.start, match.end});
    };
    for (const IcuRegex::Match& match : phonemePattern.allMatches(unicode)) {
        const std::optional<std::string> ph = attribute(match.groups[1], "ph");
        if (!ph) continue;
        add(match, SSMLParsedTag::Phoneme{attribute(match.groups[1], "alphabet").value_or("ipa"), *ph, utf8Of(match.groups[2])});
    }
    for (const IcuRegex::Match& match : subPattern.allMatches(unicode)) {
        const std::optional<std::string> alias = attribute(match.groups[1], "alias");
        if (!alias) continue;
        add(match, SSMLParsedTag::Sub{*alias, utf8Of(match.groups[2])});
    }
    for (const IcuRegex::Match& match : sayAsPattern.allMatches(unicode)) {
        const std::optional<std::string> interpretAs = attribute(match.groups[1], "interpret-as");
        if (!interpretAs) continue;
        add(match, SSMLParsedTag::SayAs{*interpretAs, attribute(match.groups[1], "format"), utf8Of(match.groups[2])});
    }
    std::stable_sort(tags.begin(), tags.end(), [](const SSMLParsedTag& a, const SSMLParsedTag& b) { return a.start > b.start; });
    return tags;
}

} // namespace kelvane::SSMLTagParser
