#pragma once

#include "engine/Process/Diarization.h"

namespace tolvek::engine::LabelAbsorber {

inline constexpr double dominantSeconds = 60.0; // a label with at least this much speech
inline constexpr double minorSeconds = 15.0;    // a minor label has less speech than this...
inline constexpr int minorTurns = 5;            // ...and fewer turns than this

struct Absorbed {
    Diarization diarization;
    int absorbed = 0;
};

// Folds each minor label into the dominant label whose voiceprint is most like its own, or
// (without voiceprints) into the dominant label speaking nearest before, else after, its
// first turn. Unchanged with 0 when nothing is folded; otherwise `absorbedLabels` of the
// result is 0 and the count is returned beside it.
Absorbed absorb(const Diarization& diarization);

} // namespace tolvek::engine::LabelAbsorber
