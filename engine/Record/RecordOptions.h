#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::engine {

// Options of `record`, as the command line gives them.
struct RecordOptions {
    std::string directory;                       // the meeting folder (--out)
    std::optional<std::string> scratchDirectory; // --scratch; none: tracks are written into the meeting folder
    bool diagnostics = false;                    // --debug
    std::vector<std::string> preferredInputUIDs; // --input, most preferred first
    bool autoSwitchInput = false;                // --auto-switch-input: switch to a preferred input that comes back
    double autoSwitchDebounceS = 3.0;            // seconds a new input must stay before the switch
    std::vector<std::string> excludedBundleIDs;  // --exclude

    // Throws std::invalid_argument naming the first field the recording cannot use: a
    // debounce that is not a finite number of seconds of at least 0, or an empty excluded
    // bundle identifier.
    void validate() const;
    // One line for logs.
    std::string description() const;
};

// Throws std::invalid_argument naming `field` unless `seconds` is finite and at least 0:
// the automatic input switch waits that long on a timer.
void requireDebounceSeconds(std::string_view field, double seconds);

} // namespace tolvek::engine
