/*
 * Checks how the long-text benchmark's command line is turned into options, without running the
 * benchmark. Each test passes a list of arguments through the parse helper and looks at the
 * outcome, which is help, refused or run. A refusal must carry an error text, and a run must carry
 * the expected options.
 */
#include "bench/textnorm/LongTextOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace textnorm::bench {
namespace {

// Takes the list by value so that the program name can be put first, as in argv. No null pointer
// follows the last entry, so the parser has to go by the count.
ParsedLongTextOptions parse(std::vector<const char*> args) {
    args.insert(args.begin(), "LongTextBench");
    return parseLongTextOptions(int(args.size()), args.data());
}

// The full benchmark runs for many minutes: asking for help, or anything it does not understand,
// never starts it (it started with the defaults before).
TEST(LongTextBenchOptions, HelpAndEveryFlagItDoesNotUnderstandStopBeforeTheRun) {
    using Outcome = ParsedLongTextOptions::Outcome;
    // The last case asks for help after a valid flag, which must still win over running.
    for (const auto& args : std::vector<std::vector<const char*>>{{"--help"}, {"-h"}, {"--sizes", "100", "-h"}})
        EXPECT_EQ(parse(args).outcome, Outcome::help) << args.front();
    // Covers unknown flags, missing values, values out of range and stray words. "5s" shows that a
    // number must fill the whole value, and "," that a list without items is no list.
    const std::vector<std::vector<const char*>> refused = {{"--bogus"},
                                                           {"--languages"},
                                                           {"--sizes", "100", "--timeout"},
                                                           {"-x", "1"},
                                                           {"--sizes", "ten"},
                                                           {"--sizes", "0"},
                                                           {"--timeout", "-5"},
                                                           {"--timeout", "5s"},
                                                           {"--limit-mb", "lots"},
                                                           {"--layouts", "columns"},
                                                           {"--languages", ","},
                                                           {"extra"}};
    // The log shows only the first argument, so the three cases that start with --sizes look alike
    // there.
    for (const auto& args : refused) {
        const auto parsed = parse(args);
        EXPECT_EQ(parsed.outcome, Outcome::refused) << args.front();
        EXPECT_FALSE(parsed.error.empty()) << args.front();
    }
}

TEST(LongTextBenchOptions, FlagsSetTheRun) {
    const auto defaults = parse({});
    ASSERT_EQ(defaults.outcome, ParsedLongTextOptions::Outcome::run);
    EXPECT_EQ(defaults.options.languages.size(), 7u);
    EXPECT_EQ(defaults.options.sizes, (std::vector<std::size_t>{100, 1000, 100000, 1000000}));
    // A limit of 0 is accepted, unlike a size of 0, which is refused above.
    const auto set = parse({"--languages", "de,en", "--sizes", "100,1000", "--layouts", "line", "--timeout", "30", "--limit-mb", "0"});
    ASSERT_EQ(set.outcome, ParsedLongTextOptions::Outcome::run) << set.error;
    EXPECT_EQ(set.options.languages, (std::vector<std::string>{"de", "en"}));
    EXPECT_EQ(set.options.sizes, (std::vector<std::size_t>{100, 1000}));
    EXPECT_EQ(set.options.layouts, (std::vector<std::string>{"line"}));
    EXPECT_EQ(set.options.timeoutSeconds, 30);
    EXPECT_EQ(set.options.limitMiB, 0);
}

} // namespace
} // namespace textnorm::bench
