/*
 * Looks up the frame advance of a duration bin, with a range check because operator[] has none.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.h"

#include "speech/ASR/Parakeet/ASRError.h"

#include <string>

namespace kelvane::TdtDurationMapping {

int mapDurationBin(int binIndex, const std::vector<int>& durationBins) {
    // Negatives are caught before the cast; an empty list rejects every index.
    if (binIndex < 0 || static_cast<std::size_t>(binIndex) >= durationBins.size())
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(binIndex));
    return durationBins[static_cast<std::size_t>(binIndex)];
}

} // namespace kelvane::TdtDurationMapping
