#include "engine/Watch/MicActivity.h"

#include <algorithm>

namespace tolvek::engine::MicActivity {

namespace {

std::vector<MicHolder> missingFrom(const MicHolderSet& from, const MicHolderSet& in) {
    std::vector<MicHolder> result;
    for (const MicHolder& holder : from) {
        if (!in.count(holder)) result.push_back(holder);
    }
    std::sort(result.begin(), result.end(), reportsBefore);
    return result;
}

} // namespace

const std::set<std::string>& ownBundleIds() {
    static const std::set<std::string> ids{"dev.tolvek.core", "dev.tolvek.app"};
    return ids;
}

MicHolderSet reportable(const std::vector<MicHolder>& holders) {
    MicHolderSet result;
    for (const MicHolder& holder : holders) {
        if (!ownBundleIds().count(holder.bundleId)) result.insert(holder);
    }
    return result;
}

Diff diffActive(const MicHolderSet& previous, const MicHolderSet& current) {
    return Diff{missingFrom(current, previous), missingFrom(previous, current)};
}

} // namespace tolvek::engine::MicActivity
