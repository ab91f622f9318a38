#pragma once

// Checks the Paraformer and SenseVoice tests share: the recognizer error a call throws, and
// whether a padded feature array holds only zeros past its content.

#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRError.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kelvane::testing {

// The error the call throws; fails the test when it throws none.
inline ASRError asrErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ASRError& error) {
        return error;
    }
    ADD_FAILURE() << "no ASRError";
    return ASRError::notInitialized();
}

// The message of the processing error the call throws; fails the test on any other outcome.
inline std::string processingMessage(const std::function<void()>& call) {
    const ASRError error = asrErrorOf(call);
    EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    return error.what();
}

// Whether rows from `first` on (of dimension 1) of a [1, rows, columns] array hold only zeros.
inline bool zeroFrom(const tolvek::ml::MLMultiArray& array, std::int64_t first) {
    for (std::int64_t r = first; r < array.shape()[1]; ++r)
        for (std::int64_t c = 0; c < array.shape()[2]; ++c)
            if (array.at({0, r, c}) != 0.0) return false;
    return true;
}

} // namespace kelvane::testing
