/*
 * Converts the model size to and from its text by scanning one list of cases, so parsing accepts
 * exactly the strings rawValue() produces and gives nullopt for others.
 */
#include "speech/TTS/Inflect/InflectVariant.h"

namespace kelvane {

std::optional<InflectVariant> InflectVariant::fromRawValue(std::string_view rawValue) {
    for (const InflectVariant variant : allCases())
        if (variant.rawValue() == rawValue) return variant;
    return std::nullopt;
}

const std::array<InflectVariant, InflectVariant::caseCount>& InflectVariant::allCases() {
    static const std::array<InflectVariant, caseCount> cases{micro, nano};
    return cases;
}

std::string InflectVariant::rawValue() const { return value_ == micro ? "micro" : "nano"; }

} // namespace kelvane
