#include "speech/TTS/Shared/IcuRegex.h"

#include <cstdio>
#include <cstdlib>

namespace kelvane {

namespace {

icu::UnicodeString unicodeOf(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8Of(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The match the matcher stands on; its groups are copies, so they outlive changes to `text`.
IcuRegex::Match readMatch(const icu::RegexMatcher& matcher, const icu::UnicodeString& text, UErrorCode& status) {
    IcuRegex::Match match;
    match.start = matcher.start(status);
    match.end = matcher.end(status);
    const int32_t groupCount = matcher.groupCount();
    match.groups.reserve(static_cast<std::size_t>(groupCount) + 1);
    for (int32_t group = 0; group <= groupCount; ++group) {
        const int32_t from = matcher.start(group, status);
        const int32_t to = matcher.end(group, status);
        match.groups.push_back(from < 0 || U_FAILURE(status) ? icu::UnicodeString() : icu::UnicodeString(text, from, to - from));
    }
    return match;
}

} // namespace

IcuRegex::IcuRegex(std::string_view pattern, bool caseInsensitive) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    pattern_.reset(icu::RegexPattern::compile(unicodeOf(pattern), caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, where, status));
    if (U_FAILURE(status) || !pattern_) {
        std::fprintf(stderr, "regular expression does not compile (%s) at offset %d\n", u_errorName(status), where.offset);
        std::abort();
    }
}

std::vector<IcuRegex::Match> IcuRegex::allMatches(const icu::UnicodeString& text) const {
    std::vector<Match> matches;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
    if (U_FAILURE(status) || !matcher) return matches;
    while (matcher->find(status) && U_SUCCESS(status)) {
        Match match = readMatch(*matcher, text, status);
        if (U_FAILURE(status)) break;
        matches.push_back(std::move(match));
    }
    return matches;
}

std::optional<IcuRegex::Match> IcuRegex::firstMatch(const icu::UnicodeString& text) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
    if (U_FAILURE(status) || !matcher || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
    Match match = readMatch(*matcher, text, status);
    if (U_FAILURE(status)) return std::nullopt;
    return match;
}

std::string IcuRegex::replacingMatches(std::string_view text, const Transform& transform) const {
    icu::UnicodeString working = unicodeOf(text);
    const std::vector<Match> matches = allMatches(working);
    if (matches.empty()) return std::string(text);
    for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
        std::vector<std::string> groups;
        groups.reserve(match->groups.size());
        for (const icu::UnicodeString& group : match->groups) groups.push_back(utf8Of(group));
        if (const std::optional<std::string> replacement = transform(groups)) {
            working.replace(match->start, match->end - match->start, unicodeOf(*replacement));
        }
    }
    return utf8Of(working);
}

} // namespace kelvane
