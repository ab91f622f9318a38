/*
 * Turns the words after `process` into checked options and prints them as one log line. The first
 * word is the folder and the rest are read as option and value pairs. Values are first converted
 * to numbers, then the range check runs on the whole struct after the folder and again after each
 * pair, so parsing stops at the first bad argument. The same check can be run on options that were
 * filled in without parsing.
 */
#include "engine/Process/ProcessOptions.h"

#include "engine/CommandArguments.h"
#include "engine/Process/ProcessError.h"
#include "platform/text/ConfigText.h"
#include "platform/text/FloatText.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tolvek::engine {

namespace {

// An optional single sign, then one or more digits, within the 64-bit range.
std::optional<std::int64_t> parseInteger(const std::string& text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Empty text and a lone sign both end here, since no digit follows.
    if (i == text.size()) return std::nullopt;
    // The digits are checked by hand because strtoll alone would skip leading spaces and stop
    // quietly at trailing text.
    for (std::size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end != text.c_str() + text.size()) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// The messages users see in the engine's error line, one per field.
constexpr const char* directoryRule = "process requires an audio directory";
constexpr const char* speakersRule = "--expected-speakers must be an integer from 1 through 12";
constexpr const char* thresholdRule = "--clustering-threshold must be a finite number from 0 through 1";

} // namespace

ProcessOptions ProcessOptions::parse(const std::vector<std::string>& arguments) {
    if (arguments.empty()) throw ProcessError::invalid(directoryRule);
    ProcessOptions options;
    options.directory = arguments[0];
    // Checked after each value is taken, so that the first bad argument is the one named.
    options.validate();
    // Steps over pairs; an option that comes last without a value gets a null pointer, which the
    // branches below treat like an unreadable value.
    for (std::size_t i = 1; i < arguments.size(); i += 2) {
        const std::string& option = arguments[i];
        const std::string* value = i + 1 < arguments.size() ? &arguments[i + 1] : nullptr;
        if (option == "--expected-speakers") {
            // Tested before the value is read, so a repeated option is reported as a duplicate
            // even when its second value is bad.
            if (options.expectedSpeakers) throw ProcessError::invalid("Duplicate --expected-speakers option");
            std::optional<std::int64_t> n;
            if (value && !value->empty() && !startsWithDashes(*value)) n = parseInteger(*value);
            if (!n) throw ProcessError::invalid(speakersRule);
            options.expectedSpeakers = *n;
        } else if (option == "--clustering-threshold") {
            if (options.clusteringThreshold) throw ProcessError::invalid("Duplicate --clustering-threshold option");
            std::optional<double> x;
            if (value && !startsWithDashes(*value)) x = tolvek::text::parseCDouble(*value);
            if (!x) throw ProcessError::invalid(thresholdRule);
            options.clusteringThreshold = *x;
        } else {
            throw ProcessError::invalid("Unknown process option: " + option);
        }
        options.validate();
    }
    return options;
}

void ProcessOptions::validate() const {
    if (directory.empty() || startsWithDashes(directory)) throw ProcessError::invalid(directoryRule);
    if (expectedSpeakers && (*expectedSpeakers < 1 || *expectedSpeakers > 12)) throw ProcessError::invalid(speakersRule);
    // Both ends are allowed, so 0 and 1 pass, while NaN and the infinities fail the finite test.
    if (clusteringThreshold && !(std::isfinite(*clusteringThreshold) && *clusteringThreshold >= 0 && *clusteringThreshold <= 1))
        throw ProcessError::invalid(thresholdRule);
}

std::string ProcessOptions::description() const {
    return text::ConfigText("ProcessOptions")
        .field("directory", directory)
        .field("expectedSpeakers", expectedSpeakers)
        .field("clusteringThreshold", clusteringThreshold)
        .str();
}

} // namespace tolvek::engine
