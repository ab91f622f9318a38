#pragma once

#include "speech/Diarizer/Clustering/RawEmbedding.h"
#include "speech/Diarizer/Clustering/SpeakerLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace kelvane::speakertest {

// Every line the speaker database logs while the capture lives, as "<level> <category>:
// <message>" ("info SpeakerManager: Speaker database reset").
class LogLines {
public:
    LogLines() {
        setSpeakerLogWatcher([this](AppLogger::Level level, std::string_view category, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::string(levelWord(level)) + " " + std::string(category) + ": " + std::string(message));
        });
    }
    ~LogLines() { setSpeakerLogWatcher({}); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> taken;
        taken.swap(lines_);
        return taken;
    }

private:
    static const char* levelWord(AppLogger::Level level) {
        switch (level) {
        case AppLogger::Level::debug: return "debug";
        case AppLogger::Level::info: return "info";
        case AppLogger::Level::notice: return "notice";
        case AppLogger::Level::warning: return "warning";
        case AppLogger::Level::error: return "error";
        case AppLogger::Level::fault: return "fault";
        }
        return "?";
    }

    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The unit vector along axis `axis` of `size` dimensions.
inline std::vector<float> axis(size_t axis, size_t size = 256) {
    std::vector<float> vector(size, 0.0f);
    vector[axis] = 1.0f;
    return vector;
}

// cos(θ)·axis 0 ± sin(θ)·axis 1: at cosine distance about 1 − cos(θ) from axis 0, turned
// towards axis 1 (side +1) or away from it (side −1).
inline std::vector<float> atDistanceFromAxis0(double distance, int side = 1, size_t size = 256) {
    std::vector<float> vector(size, 0.0f);
    const double cosine = 1.0 - distance;
    vector[0] = static_cast<float>(cosine);
    vector[1] = static_cast<float>(side * std::sqrt(1.0 - cosine * cosine));
    return vector;
}

// A reproducible pseudo-random stream of floats in [−1, 1] (exact thousandths).
class FloatStream {
public:
    explicit FloatStream(uint64_t seed) : state_(seed) {}
    float next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<float>(static_cast<int>((state_ >> 33) % 2001) - 1000) / 1000.0f;
    }
    std::vector<float> vector(size_t size) {
        std::vector<float> values(size);
        for (float& value : values) value = next();
        return values;
    }

private:
    uint64_t state_;
};

// A fixed, valid segment identifier per number.
inline std::string segment(int number) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012X", number);
    return text;
}

// History entries with the given timestamps, entry i along axis (i % size).
inline std::vector<RawEmbedding> history(const std::vector<double>& timestamps, int firstSegment = 0, size_t size = 4) {
    std::vector<RawEmbedding> entries;
    for (size_t i = 0; i < timestamps.size(); ++i) {
        entries.emplace_back(segment(firstSegment + static_cast<int>(i)), axis(i % size, size), timestamps[i]);
    }
    return entries;
}

inline std::vector<std::string> segmentIds(const std::vector<RawEmbedding>& entries) {
    std::vector<std::string> ids;
    for (const RawEmbedding& entry : entries) ids.push_back(entry.segmentId());
    return ids;
}

// Compares floats by their bits, so −0 ≠ 0 and every last bit counts.
inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

} // namespace kelvane::speakertest
