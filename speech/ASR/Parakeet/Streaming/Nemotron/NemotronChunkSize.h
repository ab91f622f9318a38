#pragma once

#include "speech/Shared/Download/Repo.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// Chunk lengths of the Nemotron cache-aware streaming models, in milliseconds of audio; each
// has its own model folder and hub repository.
class NemotronChunkSize {
public:
    enum Case : int { ms2240 = 2240, ms1120 = 1120, ms560 = 560 };

    constexpr NemotronChunkSize(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    // Exactly 2240, 1120 or 560; nothing for any other value.
    static std::optional<NemotronChunkSize> fromRawValue(std::int64_t rawValue);
    // ms2240, ms1120, ms560.
    static const std::vector<NemotronChunkSize>& allCases();

    int rawValue() const { return value_; }
    Repo repo() const;
    // "nemotron_coreml_<ms>ms": the chunk length's folder inside the hub repository.
    std::string subdirectory() const;

private:
    Case value_;
};

} // namespace kelvane
