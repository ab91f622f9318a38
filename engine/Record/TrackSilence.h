#pragma once

#include "engine/Capture/TrackWriter.h"

namespace tolvek::engine {

namespace TrackSilence {

// Pads the shorter track with silence (in pieces of at most one second, written even
// while paused) so both end with the same frame count. Nothing when both are empty.
// Throws the writer's error; a buffer that cannot be made ends the padding quietly.
void equalizeLengths(TrackWriter& system, TrackWriter& mic, double sampleRate);

} // namespace TrackSilence

} // namespace tolvek::engine
