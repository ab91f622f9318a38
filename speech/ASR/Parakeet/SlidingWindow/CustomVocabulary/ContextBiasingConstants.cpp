/*
 * Supplies tuning defaults, some of which environment variables can override, along with the
 * strict text parsers behind them. An override passes from the environment through a parser to its
 * property, and both an unset variable and unparseable text arrive there as an empty optional,
 * which selects the built-in default. The two taper settings also check the parsed number's range
 * and log a rejected value. The environment is read again on each call, so nothing is cached
 * except the record of warnings given.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"

#include "speech/Shared/AppLogger.h"
#include "platform/text/AsciiText.h"
#include "platform/text/FloatText.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace kelvane {

namespace {

const AppLogger& vocabBoostingLogger() {
    // Built on first use and then shared; the language makes this initialisation thread-safe.
    static const AppLogger log("VocabBoosting");
    return log;
}

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied at once, because the buffer getenv returns may change when the environment is
    // modified later.
    return std::string(value);
}

// One warning per variable and rejected value: the properties are read often, and a
// setting that stays the same needs saying once.
void warnIgnored(const char* name, const std::string& value, const std::string& rule, const std::string& fallback) {
    static std::mutex mutex;
    static std::map<std::string, std::string> warned;
    {
        // The lock covers only the lookup and update of the map, so the message is written after
        // it is released.
        std::lock_guard lock(mutex);
        const auto found = warned.find(name);
        if (found != warned.end() && found->second == value) return;
        // Only the latest rejected value is kept per variable, so going from one bad value to
        // another and back warns three times.
        warned[name] = value;
    }
    vocabBoostingLogger().warning(std::string(name) + "=" + value + " is ignored (" + rule + "); using " + fallback);
}

} // namespace

std::optional<std::int64_t> ContextBiasingConstants::parseInt(std::string_view value) {
    std::size_t position = 0;
    bool negative = false;
    if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
        negative = value[0] == '-';
        position = 1;
    }
    // Empty text and a lone sign hold no digits and are rejected here.
    if (position == value.size()) return std::nullopt;
    // Accumulate towards the negative side, which holds one more value than the positive.
    std::int64_t result = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (; position < value.size(); ++position) {
        const char c = value[position];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests for overflow before multiplying, since signed overflow is undefined. At
        // -922337203685477580 a further digit 8 passes and lands exactly on the lowest value,
        // while a 9 moves the limit to -922337203685477579 and is refused.
        if (result < (lowest + digit) / 10) return std::nullopt;
        result = result * 10 - digit;
    }
    if (!negative) {
        // The lowest value has no positive counterpart, so 9223372036854775808 is accepted only
        // with a minus sign.
        if (result == lowest) return std::nullopt;
        result = -result;
    }
    return result;
}

std::optional<float> ContextBiasingConstants::parseFloat(std::string_view value) { return tolvek::text::parseCFloat(value); }

std::optional<bool> ContextBiasingConstants::parseBool(std::string_view value) {
    const std::string lower = tolvek::text::lowercased(value);
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
    if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
    return std::nullopt;
}

std::optional<std::int64_t> ContextBiasingConstants::envInt(const char* name) {
    const auto value = environmentValue(name);
    return value ? parseInt(*value) : std::nullopt;
}

std::optional<float> ContextBiasingConstants::envFloat(const char* name) {
    const auto value = environmentValue(name);
    return value ? parseFloat(*value) : std::nullopt;
}

std::optional<bool> ContextBiasingConstants::envBool(const char* name) {
    const auto value = environmentValue(name);
    return value ? parseBool(*value) : std::nullopt;
}

std::int64_t ContextBiasingConstants::defaultShortTermCbwTaperPivot() {
    constexpr const char* name = "KELV_CBW_TAPER_PIVOT";
    const auto value = envInt(name);
    if (!value) return 1;
    // A pivot below 1 has no meaning for a taper over term lengths.
    if (*value < 1) {
        // The raw text is fetched again because envInt hands back only the number, and the warning
        // should quote what was set.
        warnIgnored(name, *environmentValue(name), "it must be at least 1", "1");
        return 1;
    }
    return *value;
}

float ContextBiasingConstants::defaultShortTermCbwTaperExponent() {
    constexpr const char* name = "KELV_CBW_TAPER_EXP";
    const auto value = envFloat(name);
    if (!value) return 2.0f;
    // A negative exponent boosts every short candidate without bound, a NaN boosts none:
    // either silently changes every replacement.
    if (!std::isfinite(*value) || *value < 0.0f) {
        warnIgnored(name, *environmentValue(name), "it must be a finite number, not negative", "2.0");
        return 2.0f;
    }
    return *value;
}

// No range check follows the parse, so a parsed number is returned as it is.
float ContextBiasingConstants::defaultSpotterRescueMinSimilarity() { return envFloat("KELV_SPOTTER_MIN_SIM").value_or(0.0f); }

float ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity() {
    return envFloat("KELV_SPOTTER_MIN_SIM_MULTI").value_or(0.0f);
}

bool ContextBiasingConstants::defaultSpotterRescueEnabled() { return envBool("KELV_SPOTTER_RESCUE").value_or(true); }

ContextBiasingConstants::VocabSizeConfig ContextBiasingConstants::rescorerConfig(std::int64_t vocabSize) {
    // Both comparisons are strict, so a size equal to a threshold falls through to the next line.
    // Only the first number of the result varies with the size.
    if (vocabSize > extraLargeVocabThreshold) return {0.6f, 4.5f};
    if (vocabSize > largeVocabThreshold) return {0.55f, 4.5f};
    return {0.5f, 4.5f};
}

} // namespace kelvane
