/*
 * Checks the detector's settings and renders them as one line of text, changing nothing.
 */
#include "speech/VAD/VadConfig.h"

#include "platform/text/ConfigText.h"

#include <stdexcept>

namespace kelvane {

void VadConfig::validate() const {
    // The range test is negated so that NaN, which fails its comparisons, is refused too.
    if (!(defaultThreshold >= 0.0f && defaultThreshold <= 1.0f))
        throw std::invalid_argument(tolvek::text::ruleText("VadConfig.defaultThreshold", "within [0, 1]", defaultThreshold));
}

std::string VadConfig::description() const {
    return tolvek::text::ConfigText("VadConfig")
        .field("defaultThreshold", defaultThreshold)
        .field("debugMode", debugMode)
        .field("computeUnits", computeUnits)
        .str();
}

} // namespace kelvane
