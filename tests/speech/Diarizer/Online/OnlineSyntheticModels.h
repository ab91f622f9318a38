#pragma once

// Generated bundles at the online diarizer's real names and shapes. "pyannote_segmentation"
// is the offline fixture's band-energy segmentation (its output is already the 7-class
// powerset [B, 589, 7] over [1, 1, 160000]); "wespeaker_v2" measures, for each waveform
// row, the energy in each voice's band over the frames its mask selects and projects the
// three log energies onto 256 values, so one voice always lands near itself and the
// voices land apart.

#include <filesystem>

namespace kelvane::testing {

enum class OnlineVariant {
    good,
    segmentationEightClasses, // "segments" of [1, 589, 8]
    segmentationRenamed,      // its output is named "logits"
    embeddingShort,           // 128 values per row
};

void writeOnlineSegmentation(const std::filesystem::path& bundle, OnlineVariant variant = OnlineVariant::good);
void writeOnlineEmbedding(const std::filesystem::path& bundle, OnlineVariant variant = OnlineVariant::good);

} // namespace kelvane::testing
