#include "engine/Process/ProcessOptions.h"

#include "engine/Process/ProcessError.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace tolvek::engine {

namespace {

bool startsWithDashes(const std::string& s) { return s.rfind("--", 0) == 0; }

// An optional single sign, then one or more digits, within the 64-bit range.
std::optional<std::int64_t> parseInteger(const std::string& text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == text.size()) return std::nullopt;
    for (std::size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end != text.c_str() + text.size()) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// strtod over the whole text in the POSIX locale; no leading white space.
std::optional<double> parseDouble(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    static locale_t posix = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    double value = strtod_l(text.c_str(), &end, posix);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

} // namespace

ProcessOptions ProcessOptions::parse(const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments[0].empty() || startsWithDashes(arguments[0]))
        throw ProcessError::invalid("process requires an audio directory");
    ProcessOptions options;
    options.directory = arguments[0];
    for (std::size_t i = 1; i < arguments.size(); i += 2) {
        const std::string& option = arguments[i];
        const std::string* value = i + 1 < arguments.size() ? &arguments[i + 1] : nullptr;
        if (option == "--expected-speakers") {
            if (options.expectedSpeakers) throw ProcessError::invalid("Duplicate --expected-speakers option");
            std::optional<std::int64_t> n;
            if (value && !value->empty() && !startsWithDashes(*value)) n = parseInteger(*value);
            if (!n || *n < 1 || *n > 12) throw ProcessError::invalid("--expected-speakers must be an integer from 1 through 12");
            options.expectedSpeakers = *n;
        } else if (option == "--clustering-threshold") {
            if (options.clusteringThreshold) throw ProcessError::invalid("Duplicate --clustering-threshold option");
            std::optional<double> x;
            if (value && !startsWithDashes(*value)) x = parseDouble(*value);
            if (!x || !std::isfinite(*x) || *x < 0 || *x > 1)
                throw ProcessError::invalid("--clustering-threshold must be a finite number from 0 through 1");
            options.clusteringThreshold = *x;
        } else {
            throw ProcessError::invalid("Unknown process option: " + option);
        }
    }
    return options;
}

} // namespace tolvek::engine
