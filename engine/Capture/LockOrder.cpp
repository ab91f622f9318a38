#include "engine/Capture/LockOrder.h"

#ifndef NDEBUG
#include <algorithm>
#include <cassert>
#include <vector>

namespace tolvek::engine {

namespace {
// The ranks this thread holds, in the order taken.
thread_local std::vector<LockRank> held;
} // namespace

void OrderedMutex::enter() {
    assert((held.empty() || held.back() < rank_) && "recording locks taken out of order");
    held.push_back(rank_);
}

void OrderedMutex::leave() {
    // Locks may be released in any order; drop the latest entry of this rank.
    auto it = std::find(held.rbegin(), held.rend(), rank_);
    if (it != held.rend()) held.erase(std::next(it).base());
}

} // namespace tolvek::engine
#endif
