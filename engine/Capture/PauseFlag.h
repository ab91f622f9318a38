#pragma once

#include <atomic>

namespace tolvek::engine {

// The recording's one pause switch, shared by both track writers: while it says "not
// writing", captured audio is counted and dropped instead of written.
class PauseFlag {
public:
    bool writing() const { return writing_.load(std::memory_order_acquire); }
    void setWriting(bool writing) { writing_.store(writing, std::memory_order_release); }

private:
    std::atomic<bool> writing_{true};
};

} // namespace tolvek::engine
