#pragma once

#include "VadFixtures.h"
#include "platform/ml/MLModel.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/VAD/VadConfig.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvane::testing {

// The default configuration with another default threshold.
inline VadConfig threshold(float value) {
    VadConfig config;
    config.defaultThreshold = value;
    return config;
}

// Every message of the package (all levels) while it lives, as "<LEVEL> <category>: <text>".
class MessageLog {
public:
    MessageLog() {
        AppLogger::setMessageObserver([this](AppLogger::Level level, const std::string& category, std::string_view message) {
            static const char* words[] = {"debug", "info", "notice", "warning", "error", "fault"};
            std::lock_guard lock(mutex_);
            lines_.push_back(std::string(words[static_cast<int>(level)]) + " " + category + ": " + std::string(message));
        });
    }
    ~MessageLog() { AppLogger::setMessageObserver({}); }
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines that begin with `prefix`, in order.
    std::vector<std::string> linesStartingWith(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& line : lines())
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    }
    bool contains(const std::string& line) const {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The description of the ASRError::processingFailed that `run` throws ("" when it returns).
inline std::string asrFailure(const std::function<void()>& run) {
    try {
        run();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
        return error.what();
    }
    return "";
}

// A manager made around this has no model.
inline std::shared_ptr<tolvek::ml::MLModel> noModel() { return nullptr; }

// A Silero stand-in written into a scratch folder and loaded.
inline std::shared_ptr<tolvek::ml::MLModel> loadSileroModel(SileroVariant variant = SileroVariant::good) {
    tolvek::testing::TempDir dir;
    const auto bundle = std::filesystem::path(dir.path()) / "silero.mlmodelc";
    writeSileroModel(bundle, variant);
    return tolvek::ml::MLModel::load(bundle);
}

// Audio of whole 4096-sample chunks whose chunk k begins with probabilities[k] (the
// stand-in's probability) and continues with values that tell chunks and positions apart.
inline std::vector<float> audioWithProbabilities(const std::vector<float>& probabilities) {
    std::vector<float> audio(probabilities.size() * 4096);
    for (std::size_t k = 0; k < probabilities.size(); ++k) {
        for (std::size_t i = 0; i < 4096; ++i) {
            audio[k * 4096 + i] = i == 0 ? probabilities[k] : static_cast<float>(k + 1) * 0.01f + static_cast<float>(i) * 1e-5f;
        }
    }
    return audio;
}

} // namespace kelvane::testing
