#pragma once

#include "engine/Watch/MicHolder.h"

#include <functional>
#include <vector>

namespace tolvek::engine {

// Which processes hold a microphone, and word whenever that may have changed. Called only
// on the watcher's queue.
class MicActivitySource {
public:
    virtual ~MicActivitySource() = default;
    // Begins listening; `onChange` runs on the queue after anything that may matter.
    virtual void start(std::function<void()> onChange) = 0;
    virtual std::vector<MicHolder> snapshot() = 0;
    virtual void stop() = 0;
};

} // namespace tolvek::engine
