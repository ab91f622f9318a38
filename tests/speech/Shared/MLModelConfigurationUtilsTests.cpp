/*
 * Checks the default model configuration and where the models folder is placed, with the
 * environment variables changed only for the length of a scope.
 */
#include "speech/Shared/MLModelConfigurationUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kelvane {
namespace {

// Sets or unsets a variable for one scope.
class ScopedEnv {
public:
    // A null value unsets the variable. The old value is copied because setenv may invalidate the
    // pointer from getenv; the name is kept as a bare pointer and must outlive the object.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        // An empty optional means the variable was not set before, which differs from set but
        // empty.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(MLModelConfigurationUtils, DefaultConfigurationAllowsLowPrecision) {
    auto config = MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(config.allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(config.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
}

TEST(MLModelConfigurationUtils, ModelsLiveInTheUsersDataFolder) {
    ScopedEnv home("HOME", "/home/someone");
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/data/someone");
        EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), "/data/someone/Kelvane/Models");
        EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3),
                  "/data/someone/Kelvane/Models/parakeet-tdt-0.6b-v3");
    }
    // Unset, empty and relative values all fall back to .local/share under HOME. The cast gives
    // the list one element type, const char*.
    for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/path"}) {
        ScopedEnv unset("XDG_DATA_HOME", xdg);
        EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), "/home/someone/.local/share/Kelvane/Models");
    }
    // An absolute path that does not exist, so that a folder created by mistake would be noticed
    // below.
    ScopedEnv xdg("XDG_DATA_HOME", "/nonexistent-tolvek-test");
    const auto folder = MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
    EXPECT_EQ(folder.parent_path(), "/nonexistent-tolvek-test/Kelvane/Models");
    EXPECT_FALSE(std::filesystem::exists("/nonexistent-tolvek-test")) << "building the path creates nothing";
}

} // namespace
} // namespace kelvane
