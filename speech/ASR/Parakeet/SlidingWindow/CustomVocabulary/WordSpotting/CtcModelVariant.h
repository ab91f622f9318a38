#pragma once

#include "speech/Shared/Download/Repo.h"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// Which of the two published CTC model sets:
//
//   case      rawValue   displayName                   repo             folder name
//   ctc110m   "ctc110m"  "Parakeet CTC 110M (hybrid)"  parakeetCtc110m  "parakeet-ctc-110m-coreml"
//   ctc06b    "ctc06b"   "Parakeet CTC 0.6B (pure)"    parakeetCtc06b   "parakeet-ctc-0.6b-coreml"
class CtcModelVariant {
public:
    enum Case : int { ctc110m, ctc06b };
    static constexpr std::size_t caseCount = 2;

    constexpr CtcModelVariant(Case value) : value_(value) {}
    constexpr Case value() const { return value_; }
    constexpr operator Case() const { return value_; }

    // Exactly one of the two raw texts (case matters); anything else gives nothing.
    static std::optional<CtcModelVariant> fromRawValue(std::string_view rawValue);
    static const std::array<CtcModelVariant, caseCount>& allCases();

    std::string rawValue() const;
    std::string displayName() const;
    Repo repo() const;
    // The repository's folder name under a models root.
    std::string folderName() const { return repo().folderName(); }

private:
    Case value_;
};

} // namespace kelvane

template <>
struct std::hash<kelvane::CtcModelVariant> {
    std::size_t operator()(kelvane::CtcModelVariant variant) const { return std::hash<std::string>()(variant.rawValue()); }
};
