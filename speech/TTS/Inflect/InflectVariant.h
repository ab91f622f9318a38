#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// The two sizes of the Inflect models: `micro` (192 latent channels) and `nano` (128). The
// raw value is also the repository's sub-folder.
class InflectVariant {
public:
    enum Case : int { micro, nano };
    static constexpr std::size_t caseCount = 2;

    constexpr InflectVariant(Case value) : value_(value) {}
    constexpr Case value() const { return value_; }
    constexpr operator Case() const { return value_; }

    // Exactly "micro" or "nano" (case matters).
    static std::optional<InflectVariant> fromRawValue(std::string_view rawValue);
    // micro, nano.
    static const std::array<InflectVariant, caseCount>& allCases();

    std::string rawValue() const;
    std::string subdirectory() const { return rawValue(); }

private:
    Case value_;
};

} // namespace kelvane

template <>
struct std::hash<kelvane::InflectVariant> {
    std::size_t operator()(kelvane::InflectVariant variant) const { return std::hash<std::string>()(variant.rawValue()); }
};
