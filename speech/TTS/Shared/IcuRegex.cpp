/*
 * Runs ICU regular expressions for callers that hold UTF-8. The constructor compiles the pattern,
 * and each search makes its own matcher from it, so nothing is kept between calls. allMatches and
 * firstMatch copy the matcher's position into a Match; replacingMatches builds on allMatches,
 * searching in UTF-16 and giving the transform and the caller UTF-8. An ICU error during a search
 * is not reported: allMatches returns what it had found so far, firstMatch nothing.
 */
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
    // groupCount leaves out group 0, the whole match, hence the extra place here and the inclusive
    // bound below: a pattern with two groups gives three entries.
    match.groups.reserve(static_cast<std::size_t>(groupCount) + 1);
    for (int32_t group = 0; group <= groupCount; ++group) {
        const int32_t from = matcher.start(group, status);
        const int32_t to = matcher.end(group, status);
        // A group that took no part starts at -1. It still gets an empty entry, so that later
        // groups keep their numbers.
        match.groups.push_back(from < 0 || U_FAILURE(status) ? icu::UnicodeString() : icu::UnicodeString(text, from, to - from));
    }
    return match;
}

} // namespace

IcuRegex::IcuRegex(std::string_view pattern, bool caseInsensitive) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    pattern_.reset(icu::RegexPattern::compile(unicodeOf(pattern), caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, where, status));
    // The searches use pattern_ without a null check, so construction must not finish without a
    // compiled pattern.
    if (U_FAILURE(status) || !pattern_) {
        std::fprintf(stderr, "regular expression does not compile (%s) at offset %d\n", u_errorName(status), where.offset);
        std::abort();
    }
}

std::vector<IcuRegex::Match> IcuRegex::allMatches(const icu::UnicodeString& text) const {
    std::vector<Match> matches;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to `text` and does not copy it, so `text` must stay alive and unchanged
    // while the matcher is in use.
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
    // Returns the caller's own bytes; the round trip through UTF-16 would turn malformed UTF-8
    // into U+FFFD.
    if (matches.empty()) return std::string(text);
    // The transforms still run from the last match to the first; the text is then put together
    // from the front in one pass, as replacing each match in place moved the rest of the text
    // every time (a long text of many numbers took the square of its length).
    std::vector<std::optional<std::string>> replacements(matches.size());
    // The test comes before the decrement, so the unsigned index runs from size - 1 down to 0
    // without wrapping. Replacements are stored under the match's index, which lets the next loop
    // read them front to back.
    for (std::size_t i = matches.size(); i-- > 0;) {
        std::vector<std::string> groups;
        groups.reserve(matches[i].groups.size());
        for (const icu::UnicodeString& group : matches[i].groups) groups.push_back(utf8Of(group));
        replacements[i] = transform(groups);
    }
    icu::UnicodeString out;
    // End of the source text already dealt with. In "a1b22" with matches "1" and "22", where only
    // "1" is replaced, by "one": "a" and "one" are appended and copied becomes 2; "22" is skipped
    // and copied stays 2; the tail from 2 adds "b22", giving "aoneb22".
    std::int32_t copied = 0;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (!replacements[i]) continue;
        out.append(working, copied, matches[i].start - copied);
        out.append(unicodeOf(*replacements[i]));
        copied = matches[i].end;
    }
    out.append(working, copied, working.length() - copied);
    return utf8Of(out);
}

} // namespace kelvane
