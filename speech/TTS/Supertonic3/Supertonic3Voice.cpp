/*
 * Maps voices, quantisations and vector-estimator options to the strings that name their files and
 * download variants, and parses voice and quantisation strings back. Two constant tables, indexed
 * by enumerator value, serve both directions, so a raw value survives the round trip. The
 * estimator option builds its strings on top of the quantisation's raw value, except for the
 * half-precision kind, which has none to show.
 */
#include "speech/TTS/Supertonic3/Supertonic3Voice.h"

#include "platform/text/AsciiText.h"

namespace kelvane {

namespace {
// Entry i must be the name of enumerator i: rawValue indexes with the value and fromRawValue casts
// the index back, so m1 (value 5) gives "M1" and "M1" gives 5. A list that is too short still
// compiles and leaves null pointers at its end.
constexpr std::array<const char*, Supertonic3Voice::caseCount> voiceNames = {"F1", "F2", "F3", "F4", "F5",
                                                                             "M1", "M2", "M3", "M4", "M5"};
constexpr std::array<const char*, Supertonic3Quantization::caseCount> quantizationNames = {"int8", "int6", "int4"};
} // namespace

std::optional<Supertonic3Voice> Supertonic3Voice::fromRawValue(std::string_view rawValue) {
    for (std::size_t i = 0; i < voiceNames.size(); ++i)
        if (rawValue == voiceNames[i]) return Supertonic3Voice(static_cast<Case>(i));
    return std::nullopt;
}

std::optional<Supertonic3Voice> Supertonic3Voice::fromName(std::string_view name) {
    // Only the case is changed; surrounding spaces or a longer name still give nothing.
    return fromRawValue(tolvek::text::uppercased(name));
}

const std::array<Supertonic3Voice, Supertonic3Voice::caseCount>& Supertonic3Voice::allCases() {
    static const std::array<Supertonic3Voice, caseCount> cases = {f1, f2, f3, f4, f5, m1, m2, m3, m4, m5};
    return cases;
}

std::string Supertonic3Voice::rawValue() const { return voiceNames[static_cast<std::size_t>(value_)]; }

std::string Supertonic3Voice::fileName() const { return "voice_styles/" + rawValue() + ".json"; }

std::optional<Supertonic3Quantization> Supertonic3Quantization::fromRawValue(std::string_view rawValue) {
    for (std::size_t i = 0; i < quantizationNames.size(); ++i)
        if (rawValue == quantizationNames[i]) return Supertonic3Quantization(static_cast<Case>(i));
    return std::nullopt;
}

const std::array<Supertonic3Quantization, Supertonic3Quantization::caseCount>& Supertonic3Quantization::allCases() {
    static const std::array<Supertonic3Quantization, caseCount> cases = {int8, int6, int4};
    return cases;
}

std::string Supertonic3Quantization::rawValue() const { return quantizationNames[static_cast<std::size_t>(value_)]; }

std::optional<Supertonic3Quantization> Supertonic3VectorEstimator::quantization() const {
    // fp16Dynamic() stores int8 merely to fill the field, so it must not be reported.
    if (kind_ == Kind::fp16Dynamic) return std::nullopt;
    return quantization_;
}

std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
    switch (kind_) {
    case Kind::dynamic: return "dyn-" + quantization_.rawValue();
    case Kind::aneBucketed: return "ane-" + quantization_.rawValue();
    case Kind::fp16Dynamic: break;
    }
    return std::nullopt;
}

std::string Supertonic3VectorEstimator::description() const {
    switch (kind_) {
    case Kind::dynamic: return "dynamic(" + quantization_.rawValue() + ")";
    case Kind::aneBucketed: return "aneBucketed(" + quantization_.rawValue() + ")";
    case Kind::fp16Dynamic: break;
    }
    return "fp16Dynamic";
}

bool Supertonic3VectorEstimator::operator==(const Supertonic3VectorEstimator& other) const {
    if (kind_ != other.kind_) return false;
    // The filler quantisation of fp16Dynamic takes no part in the comparison; for the other kinds
    // it must match.
    return kind_ == Kind::fp16Dynamic || quantization_.value() == other.quantization_.value();
}

} // namespace kelvane
