/*
 * Maps each CTC model variant to its raw text, display name and repository, and parses raw text by
 * comparing it with the rawValue() of each listed case.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModelVariant.h"

namespace kelvane {

std::optional<CtcModelVariant> CtcModelVariant::fromRawValue(std::string_view rawValue) {
    for (const CtcModelVariant variant : allCases()) {
        if (variant.rawValue() == rawValue) return variant;
    }
    return std::nullopt;
}

const std::array<CtcModelVariant, CtcModelVariant::caseCount>& CtcModelVariant::allCases() {
    static const std::array<CtcModelVariant, caseCount> cases{ctc110m, ctc06b};
    return cases;
}

// Whatever is not ctc110m takes the ctc06b branch, here and in the two methods below, so a new
// case must be added to all three.
std::string CtcModelVariant::rawValue() const { return value_ == ctc110m ? "ctc110m" : "ctc06b"; }

std::string CtcModelVariant::displayName() const {
    return value_ == ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo CtcModelVariant::repo() const { return value_ == ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b; }

} // namespace kelvane
