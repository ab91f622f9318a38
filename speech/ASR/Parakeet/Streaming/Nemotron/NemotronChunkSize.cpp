/*
 * Converts between chunk lengths in milliseconds, their repositories and their folder names;
 * lookup by number goes through the same list that allCases returns.
 */
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.h"

namespace kelvane {

std::optional<NemotronChunkSize> NemotronChunkSize::fromRawValue(std::int64_t rawValue) {
    for (const NemotronChunkSize size : allCases())
        if (size.rawValue() == rawValue) return size;
    return std::nullopt;
}

const std::vector<NemotronChunkSize>& NemotronChunkSize::allCases() {
    // Built once, on the first call, so the returned reference stays valid.
    static const std::vector<NemotronChunkSize> cases{ms2240, ms1120, ms560};
    return cases;
}

Repo NemotronChunkSize::repo() const {
    switch (value_) {
    case ms2240: return Repo::nemotronStreaming2240;
    case ms1120: return Repo::nemotronStreaming1120;
    // Leaves the switch for the return below.
    case ms560: break;
    }
    return Repo::nemotronStreaming560;
}

std::string NemotronChunkSize::subdirectory() const { return "nemotron_coreml_" + std::to_string(rawValue()) + "ms"; }

} // namespace kelvane
