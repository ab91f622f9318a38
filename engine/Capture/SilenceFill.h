#pragma once

#include "platform/media/PcmBuffer.h"

#include <cstdint>
#include <functional>

namespace tolvek::engine {

namespace SilenceFill {

// Silence travels in buffers of at most one second.
inline constexpr std::int64_t maximumPieceFrames = 48000;

using Sink = std::function<void(const media::PcmBuffer& buffer, std::uint64_t hostTime)>;

// Hands `frames` frames of 48 kHz mono silence to `sink` in pieces of at most one second,
// the first at `hostTime` and each next one where the previous ends. Nothing for 0 frames
// or fewer; stops quietly when a buffer cannot be made.
void deliver(std::int64_t frames, std::uint64_t hostTime, double secondsPerTick, const Sink& sink);

} // namespace SilenceFill

} // namespace tolvek::engine
