/*
 * Checks which timeouts validate() accepts: a negative one passes, while infinity and NaN must
 * raise a PulseConnectError naming the field. It also pins the text of description(), where an
 * unset server prints as none.
 */
#include "platform/audio/pulse/PulseConnection.h"
#include "tests/support/ConfigRules.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tolvek::audio::pulse {
namespace {

TEST(PulseConnectOptions, ValidateNamesATimeoutNoTimerCanHold) {
    PulseConnectOptions noWait;
    noWait.timeoutSeconds = -1.0;
    EXPECT_NO_THROW(noWait.validate()) << "a wait of 0 or less is a wait that ends at once";
    // Each rule pairs a setting's name with a lambda that spoils that one field. NaN has its own
    // rule because every ordered comparison with it is false, so an upper bound check alone would
    // let it pass.
    tolvek::testing::expectRules<PulseConnectError>(
        PulseConnectOptions{}, std::vector<tolvek::testing::ConfigRule<PulseConnectOptions>>{
                                   {"PulseConnectOptions.timeoutSeconds", [](auto& o) { o.timeoutSeconds = INFINITY; }},
                                   {"PulseConnectOptions.timeoutSeconds", [](auto& o) { o.timeoutSeconds = NAN; }},
                               });
}

TEST(PulseConnectOptions, DescriptionNamesEverySetting) {
    EXPECT_EQ(PulseConnectOptions{}.description(),
              "PulseConnectOptions(server=none, applicationName=Tolvek, applicationID=dev.tolvek.core, timeoutSeconds=5.0)");
    PulseConnectOptions own;
    own.server = "unix:/run/pulse/native";
    EXPECT_NE(own.description().find("server=unix:/run/pulse/native"), std::string::npos);
}

} // namespace
} // namespace tolvek::audio::pulse
