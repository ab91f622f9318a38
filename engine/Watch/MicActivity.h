#pragma once

#include "engine/Watch/MicHolder.h"

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace tolvek::engine {

using MicHolderSet = std::unordered_set<MicHolder, MicHolderHash>;

// The pure rules of the microphone watch.
namespace MicActivity {

// The engine's and the desktop application's own identifiers: never reported.
const std::set<std::string>& ownBundleIds();

// The holders whose responsible application is not one of ours.
MicHolderSet reportable(const std::vector<MicHolder>& holders);

struct Diff {
    std::vector<MicHolder> activated;   // in current, not in previous; report order
    std::vector<MicHolder> deactivated; // in previous, not in current; report order
};

Diff diffActive(const MicHolderSet& previous, const MicHolderSet& current);

} // namespace MicActivity

} // namespace tolvek::engine
