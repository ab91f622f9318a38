#include "speech/Shared/Download/DownloadConfig.h"

#include "platform/text/ConfigText.h"

#include <cmath>
#include <stdexcept>

namespace kelvane {

using tolvek::text::ruleText;

void DownloadConfig::validate() const {
    // The transfer takes the timeout in whole milliseconds of a 64-bit count; each check
    // is written so that NaN fails it.
    if (!(timeout > 0 && timeout < 9.2e15))
        throw std::invalid_argument(ruleText("DownloadConfig.timeout", "within (0, 9.2e15) seconds", timeout));
    if (!std::isfinite(stallWindow))
        throw std::invalid_argument(ruleText("DownloadConfig.stallWindow", "a finite number of seconds", stallWindow));
}

std::string DownloadConfig::description() const {
    return tolvek::text::ConfigText("DownloadConfig")
        .field("timeout", timeout)
        .field("minStallBytes", minStallBytes)
        .field("stallWindow", stallWindow)
        .field("maxConcurrentFiles", maxConcurrentFiles)
        .str();
}

} // namespace kelvane
