#pragma once

#include <vector>

namespace kelvane::TdtDurationMapping {

// The frame advance of duration bin `binIndex`. Throws ASRError::processingFailed
// ("Duration bin index out of range: <i>") outside the list.
int mapDurationBin(int binIndex, const std::vector<int>& durationBins);

} // namespace kelvane::TdtDurationMapping
