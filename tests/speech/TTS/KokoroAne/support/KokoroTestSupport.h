#pragma once

#include "speech/TTS/Shared/KokoroAneError.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::testing {

// The KokoroAneError `call` throws; a test failure when it throws none.
template <class F>
KokoroAneError kokoroErrorOf(F&& call) {
    try {
        call();
    } catch (const KokoroAneError& error) {
        return error;
    }
    ADD_FAILURE() << "no KokoroAneError was thrown";
    return KokoroAneError::downloadFailed("(none)");
}

} // namespace kelvane::testing
