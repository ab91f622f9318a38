#pragma once

#include "speech/Shared/AsyncStream.h"

namespace kelvane {

// The progress fractions of one transcription.
using ProgressStream = AsyncStream<double>;

} // namespace kelvane
