#pragma once

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// A regular expression in ICU syntax, compiled once and then only read, so one instance
// serves every thread. Positions are UTF-16 offsets into the whole text, as the engine gives
// them; a group that took no part in a match reads as "".
class IcuRegex {
public:
    // A pattern that does not compile is a programming error: the process stops.
    explicit IcuRegex(std::string_view pattern, bool caseInsensitive = false);

    struct Match {
        std::int32_t start = 0; // UTF-16 units
        std::int32_t end = 0;
        std::vector<icu::UnicodeString> groups; // [0] is the whole match
    };

    // Every non-overlapping match, first to last.
    std::vector<Match> allMatches(const icu::UnicodeString& text) const;
    // The first match, if any.
    std::optional<Match> firstMatch(const icu::UnicodeString& text) const;

    // Every match replaced by what `transform` gives for its groups, walking from the last
    // match to the first so that earlier ranges stay valid; a match for which it gives
    // nothing stays as it is. Text without a match comes back unchanged.
    using Transform = std::function<std::optional<std::string>(const std::vector<std::string>& groups)>;
    std::string replacingMatches(std::string_view text, const Transform& transform) const;

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
};

} // namespace kelvane
