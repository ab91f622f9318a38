#pragma once

#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <optional>

namespace kelvane::testing {

// A fresh "kokoro" folder for the model under test, with CI unset.
class G2PFolderTest : public ::testing::Test {
protected:
    std::filesystem::path folder() const { return std::filesystem::path(dir_.path()) / "kokoro"; }

private:
    tolvek::testing::TempDir dir_;
    // CI runs with CI set; each test chooses for itself.
    EnvironmentScope ci_{"CI", nullptr};
};

// The `Error` that `call` throws (a failure when it throws nothing or something else).
template <typename Error, typename Call>
std::optional<Error> thrownError(Call&& call) {
    try {
        call();
    } catch (const Error& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "another error: " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "nothing was thrown";
    return std::nullopt;
}

} // namespace kelvane::testing
