/*
 * Checks the `record` options and describes them for logs; the debounce rule is shared with the
 * recorder's own options.
 */
#include "engine/Record/RecordOptions.h"

#include "engine/Capture/TapExclusions.h"
#include "platform/text/ConfigText.h"

#include <cmath>
#include <stdexcept>

namespace tolvek::engine {

void requireDebounceSeconds(std::string_view field, double seconds) {
    // `isfinite` turns away NaN and both infinities, the comparison negative values: 0 and 3.0
    // pass, -0.5 throws.
    if (!(std::isfinite(seconds) && seconds >= 0))
        throw std::invalid_argument(text::ruleText(field, "a finite number of seconds, at least 0", seconds));
}

// Checks in a fixed order, so with two bad fields the debounce is the one named.
void RecordOptions::validate() const {
    requireDebounceSeconds("RecordOptions.autoSwitchDebounceS", autoSwitchDebounceS);
    TapExclusions::requireBundleIDs("RecordOptions.excludedBundleIDs", excludedBundleIDs);
}

std::string RecordOptions::description() const {
    return text::ConfigText("RecordOptions")
        .field("directory", directory)
        .field("scratchDirectory", scratchDirectory)
        .field("diagnostics", diagnostics)
        .field("preferredInputUIDs", preferredInputUIDs)
        .field("autoSwitchInput", autoSwitchInput)
        .field("autoSwitchDebounceS", autoSwitchDebounceS)
        .field("excludedBundleIDs", excludedBundleIDs)
        .str();
}

} // namespace tolvek::engine
