/*
 * Checks which DownloadConfig values validate() refuses, the setting each refusal names, and the
 * text that description() gives for the defaults.
 */
#include "speech/Shared/Download/DownloadConfig.h"
#include "tests/support/ConfigRules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace kelvane {
namespace {

using tolvek::testing::ConfigRule;

TEST(DownloadConfig, ValidateNamesTheSettingATransferCannotUse) {
    DownloadConfig noWatchdog;
    noWatchdog.minStallBytes = 0;
    noWatchdog.stallWindow = -1;
    noWatchdog.maxConcurrentFiles = 0;
    EXPECT_NO_THROW(noWatchdog.validate()) << "a switched-off watchdog and a width below one are settings of their own";
    // Each rule pairs a setting's name with a change to that one field. NAN needs its own rule
    // because ordered comparisons with it are false, so a plain timeout <= 0 check would let it
    // pass; 1e300 is finite and positive and has to be refused for its size alone.
    tolvek::testing::expectRules<std::invalid_argument>(DownloadConfig::defaultConfig(),
                                                        std::vector<ConfigRule<DownloadConfig>>{
                                                            {"DownloadConfig.timeout", [](auto& c) { c.timeout = 0; }},
                                                            {"DownloadConfig.timeout", [](auto& c) { c.timeout = NAN; }},
                                                            {"DownloadConfig.timeout", [](auto& c) { c.timeout = 1e300; }},
                                                            {"DownloadConfig.stallWindow", [](auto& c) { c.stallWindow = INFINITY; }},
                                                            {"DownloadConfig.stallWindow", [](auto& c) { c.stallWindow = NAN; }},
                                                        });
}

TEST(DownloadConfig, DescriptionNamesEverySetting) {
    // The two durations print with one decimal even when whole, as 1800.0, while the byte and file
    // counts print as integers.
    EXPECT_EQ(DownloadConfig::defaultConfig().description(),
              "DownloadConfig(timeout=1800.0, minStallBytes=1048576, stallWindow=120.0, maxConcurrentFiles=4)");
}

} // namespace
} // namespace kelvane
