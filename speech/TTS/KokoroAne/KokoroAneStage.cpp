/*
 * Maps each synthesizer stage to its name for error texts and to its model bundle.
 */
#include "speech/TTS/KokoroAne/KokoroAneStage.h"

#include "speech/Shared/Download/ModelNames.h"

namespace kelvane {

// The model store loads the stages in this order, so the list must name each stage once and match
// caseCount.
const std::array<KokoroAneStage, KokoroAneStage::caseCount>& KokoroAneStage::allCases() {
    static const std::array<KokoroAneStage, caseCount> cases{albert, postAlbert, alignment, prosody, noise, vocoder, tail};
    return cases;
}

std::string KokoroAneStage::rawValue() const {
    switch (value_) {
    case albert: return "albert";
    case postAlbert: return "postAlbert";
    case alignment: return "alignment";
    case prosody: return "prosody";
    case noise: return "noise";
    case vocoder: return "vocoder";
    case tail: return "tail";
    }
    // Reached only if value_ holds a number outside the enum; bundleName() falls back to the same
    // stage.
    return "albert";
}

std::string KokoroAneStage::bundleName() const {
    namespace names = ModelNames::KokoroAne;
    switch (value_) {
    case albert: return names::albert;
    case postAlbert: return names::postAlbert;
    case alignment: return names::alignment;
    case prosody: return names::prosody;
    case noise: return names::noise;
    case vocoder: return names::vocoder;
    case tail: return names::tail;
    }
    return names::albert;
}

} // namespace kelvane
