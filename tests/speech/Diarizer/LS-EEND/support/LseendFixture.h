#pragma once

#include "speech/Diarizer/LS-EEND/LSEENDMetadata.h"

#include <filesystem>
#include <map>
#include <optional>
#include <vector>
#include <string>

// The `lseend` test model: the interface of the real LS-EEND models at small sizes.
//   probs[f][s] = sigmoid(mean of mel bands of slot s over mel frames [f × subsampling,
//                 (f + 1) × subsampling) of the block)
//   every "<state>_new" = that state + 1, written back through the input's backings.
namespace kelvane::testing {

// The fixture's own geometry: chunk 10, subsampling 10, context 7, 23 mels, hop 160,
// window 400, 16 kHz, 0.1 s frames, conv delay 2, 16 units, 2 heads, one encoder and one
// decoder layer, kernel 3, 3 speakers, 4 decoder slots.
LSEENDMetadata lseendGeometry();

// The "config" JSON of a geometry with snake_case keys.
std::string lseendConfigJson(const LSEENDMetadata& geometry);

struct LseendBundleOptions {
    // Text stored under "config"; nothing means the geometry's own config, and
    // `omitConfig` leaves the entry out.
    std::optional<std::string> configText;
    bool omitConfig = false;
    // Key the text is stored under.
    std::string configKey = "config";
};

// Writes `<dir>/<name>.mlmodelc` for `geometry` and returns its path.
std::filesystem::path writeLseendBundle(const std::filesystem::path& dir, const std::string& name, const LSEENDMetadata& geometry,
                                        const LseendBundleOptions& options = {});

// Expected probabilities of one block of `melFeatures` ([melFrames × nMels], frame-major)
// for all chunkSize frames, frame-major.
std::vector<float> lseendExpectedProbs(const LSEENDMetadata& geometry, const std::vector<float>& melFeatures);

} // namespace kelvane::testing
