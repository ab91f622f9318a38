/*
 * Turns the benchmark's argument list into a checked set of options. The result starts as a full
 * run with the defaults; the parser walks the arguments once, overwrites the fields that flags
 * name, and stops at the first help flag or error. The outcome has to be read before the options,
 * because a refused or help result can still hold values from flags read earlier.
 */
#pragma once

// The command line of LongTextBench. A run of the full benchmark takes many minutes, so anything
// it does not understand (an unknown flag, a flag without its value, a value that is no number
// or layout) is refused with the usage instead of starting it with the defaults.
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace textnorm::bench {

// The defaults in this text are written by hand, so a changed initial value in LongTextOptions has
// to be changed here too.
inline constexpr const char* kLongTextUsage =
    "usage: LongTextBench [--languages en,de,...] [--sizes 100,1000,...] [--layouts paragraphs,line]\n"
    "                     [--timeout SECONDS] [--limit-mb MB]\n"
    "  --languages  languages to read (default en,de,es,fr,hi,ja,zh)\n"
    "  --sizes      document sizes in bytes (default 100,1000,100000,1000000)\n"
    "  --layouts    paragraphs, line or both (default both)\n"
    "  --timeout    seconds before a run's child is ended (default 600)\n"
    "  --limit-mb   address space of a run's child in MB, 0 for none (default 4096)\n"
    "  -h, --help   print this and exit\n";

struct LongTextOptions {
    std::vector<std::string> languages = {"en", "de", "es", "fr", "hi", "ja", "zh"};
    std::vector<std::string> layouts = {"paragraphs", "line"};
    std::vector<std::size_t> sizes = {100, 1000, 100000, 1000000}; // bytes
    int timeoutSeconds = 600;
    long limitMiB = 4096; // 0: no cap
};

struct ParsedLongTextOptions {
    enum class Outcome { run, help, refused };
    Outcome outcome = Outcome::run;
    LongTextOptions options;
    std::string error; // for `refused`: what was wrong
};

namespace detail {

// Empty items are dropped: "en,,de," gives en and de, and "," gives an empty list, which the
// parser refuses. Blanks and repeated items are kept.
inline std::vector<std::string> splitList(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

// A whole decimal number from `least` up, with nothing after it.
inline bool wholeNumber(const std::string& text, long long least, long long& value) {
    // strtoll would skip leading blanks and accept a sign, so " 5", "+5" and "-5" are turned away
    // before it runs.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    // strtoll sets errno when the number is out of range but does not clear it otherwise; without
    // this reset an older error would refuse a good number.
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= least;
}

} // namespace detail

inline ParsedLongTextOptions parseLongTextOptions(int argc, const char* const* argv) {
    ParsedLongTextOptions parsed;
    LongTextOptions& o = parsed.options;
    auto refuse = [&](const std::string& why) {
        parsed.outcome = ParsedLongTextOptions::Outcome::refused;
        parsed.error = why;
        return parsed;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "-h" || flag == "--help") {
            parsed.outcome = ParsedLongTextOptions::Outcome::help;
            return parsed;
        }
        const bool known =
            flag == "--languages" || flag == "--sizes" || flag == "--layouts" || flag == "--timeout" || flag == "--limit-mb";
        if (!known) return refuse("unknown option " + flag);
        if (i + 1 >= argc) return refuse(flag + " needs a value");
        const std::string value = argv[++i];
        long long number = 0;
        if (flag == "--languages") {
            o.languages = detail::splitList(value);
            if (o.languages.empty()) return refuse("--languages needs at least one language");
        } else if (flag == "--layouts") {
            o.layouts = detail::splitList(value);
            if (o.layouts.empty()) return refuse("--layouts needs paragraphs, line or both");
            for (const auto& layout : o.layouts)
                if (layout != "paragraphs" && layout != "line") return refuse("unknown layout " + layout);
        } else if (flag == "--sizes") {
            // Sizes are appended one by one, so the defaults go first: "--sizes 500" leaves just
            // 500.
            o.sizes.clear();
            for (const auto& size : detail::splitList(value)) {
                if (!detail::wholeNumber(size, 1, number)) return refuse("--sizes takes byte counts from 1, not " + size);
                o.sizes.push_back(std::size_t(number));
            }
            if (o.sizes.empty()) return refuse("--sizes needs at least one size");
        } else if (flag == "--timeout") {
            // The upper bound is tested on the long long, before the cast to int could cut it:
            // 86400 passes, 86401 is refused.
            if (!detail::wholeNumber(value, 1, number) || number > 24 * 3600)
                return refuse("--timeout takes seconds from 1 to 86400, not " + value);
            o.timeoutSeconds = int(number);
        } else {
            // Zero is let through here, since it means no cap. The upper bound keeps the value
            // within a 32-bit long.
            if (!detail::wholeNumber(value, 0, number) || number > (1LL << 30))
                return refuse("--limit-mb takes megabytes from 0, not " + value);
            o.limitMiB = long(number);
        }
    }
    return parsed;
}

} // namespace textnorm::bench
