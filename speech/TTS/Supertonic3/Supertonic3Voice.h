#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// The ten preset voices; raw values "F1" ... "F5", "M1" ... "M5".
class Supertonic3Voice {
public:
    enum Case : int { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };
    static constexpr std::size_t caseCount = 10;

    constexpr Supertonic3Voice(Case value) : value_(value) {}
    constexpr Case value() const { return value_; }
    constexpr operator Case() const { return value_; }

    // Exact, case-sensitive match.
    static std::optional<Supertonic3Voice> fromRawValue(std::string_view rawValue);
    // Upper-cases first, so "f4" and "F4" both give f4.
    static std::optional<Supertonic3Voice> fromName(std::string_view name);
    static Supertonic3Voice defaultVoice() { return m1; }
    static const std::array<Supertonic3Voice, caseCount>& allCases();

    std::string rawValue() const;
    // "voice_styles/<raw value>.json"
    std::string fileName() const;

private:
    Case value_;
};

// Weight precision of a quantised vector estimator; the raw value is the file-name suffix.
class Supertonic3Quantization {
public:
    enum Case : int { int8, int6, int4 };
    static constexpr std::size_t caseCount = 3;

    constexpr Supertonic3Quantization(Case value) : value_(value) {}
    constexpr Case value() const { return value_; }
    constexpr operator Case() const { return value_; }

    static std::optional<Supertonic3Quantization> fromRawValue(std::string_view rawValue);
    static const std::array<Supertonic3Quantization, caseCount>& allCases();
    std::string rawValue() const;

private:
    Case value_;
};

// How the vector estimator is installed and run: one quantised model at the latent's own
// length (`dynamic`), one quantised model per fixed latent length with the latent padded up
// to it (`aneBucketed`), or the half-precision model at the latent's own length.
class Supertonic3VectorEstimator {
public:
    enum class Kind { dynamic, aneBucketed, fp16Dynamic };

    static Supertonic3VectorEstimator dynamic(Supertonic3Quantization quantization) { return {Kind::dynamic, quantization}; }
    static Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization quantization) { return {Kind::aneBucketed, quantization}; }
    static Supertonic3VectorEstimator fp16Dynamic() { return {Kind::fp16Dynamic, Supertonic3Quantization::int8}; }
    // aneBucketed with int4.
    static Supertonic3VectorEstimator defaultOption() { return aneBucketed(Supertonic3Quantization::int4); }

    Kind kind() const { return kind_; }
    // The quantisation of dynamic and aneBucketed; nothing for fp16Dynamic.
    std::optional<Supertonic3Quantization> quantization() const;
    // "dyn-<q>", "ane-<q>", or nothing for fp16Dynamic.
    std::optional<std::string> downloadVariant() const;
    std::string description() const;

    bool operator==(const Supertonic3VectorEstimator& other) const;

private:
    Supertonic3VectorEstimator(Kind kind, Supertonic3Quantization quantization) : kind_(kind), quantization_(quantization) {}
    Kind kind_;
    Supertonic3Quantization quantization_;
};

} // namespace kelvane
