/*
 * Checks how ProcessOptions turns command-line words into a directory, an optional speaker count
 * and an optional clustering threshold, and how it refuses bad ones. One table runs parse on
 * accepted input and compares the three fields; a second runs it on input that breaks a rule and
 * compares the ProcessError text word for word. The last test sets the fields directly in code and
 * expects the same messages, so a rule or wording changed for the command line has to change for
 * both ways in. It also pins the text that description() gives.
 */
#include "engine/Process/ProcessError.h"
#include "engine/Process/ProcessOptions.h"
#include "tests/support/ConfigRules.h"

#include <cmath>

#include <gtest/gtest.h>

using namespace tolvek::engine;

// Both ends of each range are accepted: 1 and 12 speakers, thresholds 0 and 1. The options may
// come in either order, and a threshold may be written with an exponent, so "5e-1" gives 0.5.
TEST(ProcessOptions, ParsesTheMeetingFolderAndItsOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string directory;
        std::optional<std::int64_t> speakers;
        // An option that was not given stays nullopt, which is not the same as a threshold of 0.0
        // given on purpose.
        std::optional<double> threshold;
    };
    const Case cases[] = {
        {{"/m"}, "/m", std::nullopt, std::nullopt},
        {{"relative/folder"}, "relative/folder", std::nullopt, std::nullopt},
        {{"/m", "--expected-speakers", "1"}, "/m", 1, std::nullopt},
        {{"/m", "--clustering-threshold", "0.35", "--expected-speakers", "12"}, "/m", 12, 0.35},
        {{"/m", "--clustering-threshold", "0"}, "/m", std::nullopt, 0.0},
        {{"/m", "--clustering-threshold", "1"}, "/m", std::nullopt, 1.0},
        {{"/m", "--clustering-threshold", "5e-1"}, "/m", std::nullopt, 0.5},
    };
    for (const auto& c : cases) {
        auto options = ProcessOptions::parse(c.args);
        EXPECT_EQ(options.directory, c.directory);
        EXPECT_EQ(options.expectedSpeakers, c.speakers) << c.args.size();
        // The comparison is exact, without a tolerance, so "0.35" must parse to the very double
        // that the literal 0.35 denotes.
        EXPECT_EQ(options.clusteringThreshold, c.threshold) << c.args.size();
    }
}

// The directory has to come first: with "--expected-speakers", "3" alone, the option is not taken
// for a folder and the folder message appears. An option without a value gets the same message as
// one with a bad value, also when another option follows in the value's place. A repeated option
// is refused even if both values agree, as with 0.5 given twice. The threshold must use up its
// whole word, so " 0.5" and "0.5x" both fail.
TEST(ProcessOptions, RejectsEachViolationWithItsMessage) {
    const std::string folder = "process requires an audio directory";
    const std::string speakers = "--expected-speakers must be an integer from 1 through 12";
    const std::string threshold = "--clustering-threshold must be a finite number from 0 through 1";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, folder},
        {{""}, folder},
        {{"--expected-speakers", "3"}, folder},
        {{"/m", "--expected-speakers", "0"}, speakers},
        {{"/m", "--expected-speakers", "13"}, speakers},
        {{"/m", "--expected-speakers", "2.5"}, speakers},
        {{"/m", "--expected-speakers", "two"}, speakers},
        {{"/m", "--expected-speakers", ""}, speakers},
        {{"/m", "--expected-speakers"}, speakers},
        {{"/m", "--expected-speakers", "--clustering-threshold", "0.5"}, speakers},
        {{"/m", "--clustering-threshold", "1.01"}, threshold},
        {{"/m", "--clustering-threshold", "-0.1"}, threshold},
        {{"/m", "--clustering-threshold", "nan"}, threshold},
        {{"/m", "--clustering-threshold", "inf"}, threshold},
        {{"/m", "--clustering-threshold", " 0.5"}, threshold},
        {{"/m", "--clustering-threshold", "0.5x"}, threshold},
        {{"/m", "--clustering-threshold"}, threshold},
        {{"/m", "--expected-speakers", "2", "--expected-speakers", "3"}, "Duplicate --expected-speakers option"},
        {{"/m", "--clustering-threshold", "0.5", "--clustering-threshold", "0.5"}, "Duplicate --clustering-threshold option"},
        {{"/m", "--speakers", "2"}, "Unknown process option: --speakers"},
        {{"/m", "extra"}, "Unknown process option: extra"},
    };
    for (const auto& [args, message] : cases) {
        // Accepted input is reported under the message it should have caused, and the loop goes on
        // to the next row. An exception of another type is not caught here and fails the test as a
        // whole.
        try {
            ProcessOptions::parse(args);
            ADD_FAILURE() << "accepted: " << message;
        } catch (const ProcessError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(ProcessOptions, ValidateHoldsTheCommandLinesRulesForOptionsBuiltInCode) {
    ProcessOptions valid;
    valid.directory = "/m";
    valid.expectedSpeakers = 12;
    valid.clusteringThreshold = 0.0;
    // Each rule pairs a message with a change to one field that breaks just that rule. The
    // starting options sit on the edges of the ranges, 12 and 0.0, so they must pass before any
    // change is made.
    tolvek::testing::expectRules<ProcessError>(
        valid, std::vector<tolvek::testing::ConfigRule<ProcessOptions>>{
                   {"process requires an audio directory", [](auto& o) { o.directory.clear(); }},
                   {"process requires an audio directory", [](auto& o) { o.directory = "--m"; }},
                   {"--expected-speakers must be an integer from 1 through 12", [](auto& o) { o.expectedSpeakers = 0; }},
                   {"--expected-speakers must be an integer from 1 through 12", [](auto& o) { o.expectedSpeakers = 13; }},
                   {"--clustering-threshold must be a finite number from 0 through 1", [](auto& o) { o.clusteringThreshold = 1.5; }},
                   {"--clustering-threshold must be a finite number from 0 through 1", [](auto& o) { o.clusteringThreshold = NAN; }},
               });
    // These values are the ones set at the start, so the changes made by the rules must not stick
    // to `valid`. A threshold of zero is printed as 0.0, while a value that was not set is printed
    // as none.
    EXPECT_EQ(valid.description(), "ProcessOptions(directory=/m, expectedSpeakers=12, clusteringThreshold=0.0)");
    EXPECT_EQ(ProcessOptions::parse({"rel"}).description(),
              "ProcessOptions(directory=rel, expectedSpeakers=none, clusteringThreshold=none)");
}
