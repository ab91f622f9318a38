#pragma once

#include "speech/Shared/Language.h"

#include <optional>

namespace kelvane {

// Where one window sits in its stream and what the caller wants of its decode; passed
// unchanged from the single-window inference to the decoder.
struct TdtWindowOptions {
    int contextFrameAdjustment = 0;                // leading frames of left context, not decoded again
    bool isLastChunk = true;                       // the last window of its stream: flush at the end
    int globalFrameOffset = 0;                     // stream frame of the window's first frame
    std::optional<Language> language;              // script the tokens should stay in
    std::optional<int> emitTokensAfterGlobalFrame; // earlier tokens are decoded but not recorded
    std::optional<int> initialTimeIndexOverride;   // start frame imposed by the caller
};

} // namespace kelvane
