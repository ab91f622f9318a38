#pragma once

#include "engine/Capture/AudioError.h"

#include <optional>

namespace tolvek::engine {

// The value a read gives, or none when it fails with AudioError: for listings that show
// what they can read and leave the rest empty.
template <class Read>
auto orNone(Read read) -> std::optional<decltype(read())> {
    try {
        return read();
    } catch (const AudioError&) {
        return std::nullopt;
    }
}

} // namespace tolvek::engine
