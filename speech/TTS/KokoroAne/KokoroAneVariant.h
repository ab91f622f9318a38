#pragma once

#include "speech/Shared/Download/Repo.h"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kelvane {

// The language variant of the Kokoro models; each has its own hub repository folder and
// default voice. Compares and switches as its case.
class KokoroAneVariant {
public:
    enum Case : int { english, mandarin, japanese };
    static constexpr std::size_t caseCount = 3;

    constexpr KokoroAneVariant(Case value) : value_(value) {}
    constexpr Case value() const { return value_; }
    constexpr operator Case() const { return value_; }

    // Exactly "english", "mandarin" or "japanese"; anything else gives nothing.
    static std::optional<KokoroAneVariant> fromRawValue(std::string_view rawValue);
    static const std::array<KokoroAneVariant, caseCount>& allCases();

    std::string rawValue() const;
    Repo repo() const;
    // "af_heart", "zf_001" or "jf_alpha".
    std::string defaultVoice() const;
    // Mandarin and Japanese keep their voice packs in a "voices" folder of the repository.
    bool useVoicesSubdir() const;
    // The repository-relative path of a voice's pack: "<voice>.bin" or "voices/<voice>.bin".
    std::string voicePackRelativePath(const std::string& voice) const;
    // The file names the hub fetches for this variant (stage bundles, vocabulary, default
    // voice and, for Mandarin, the polyphone model).
    const std::set<std::string>& requiredModels() const;

private:
    Case value_;
};

} // namespace kelvane

template <>
struct std::hash<kelvane::KokoroAneVariant> {
    std::size_t operator()(kelvane::KokoroAneVariant variant) const { return std::hash<int>()(static_cast<int>(variant.value())); }
};
