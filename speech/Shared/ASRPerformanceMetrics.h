#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kelvane {

// Timing, speed and memory figures of one transcription.
struct ASRPerformanceMetrics {
    double preprocessorTime = 0;         // seconds
    double encoderTime = 0;              // seconds
    double decoderTime = 0;              // seconds
    double totalProcessingTime = 0;      // seconds
    float rtfx = 0;                      // multiple of real time
    float peakMemoryMB = 0;              // megabytes
    std::optional<float> gpuUtilization; // percent; absent when not measured

    // Eight lines: "Performance Metrics:", then one "- Name: value" line per figure.
    std::string summary() const;

    // One key per field, named as the field, in field order; gpuUtilization only when
    // present.
    nlohmann::ordered_json toJSON() const;
    // Requires the six other keys; gpuUtilization may be absent or null. Throws
    // nlohmann::json::exception for a missing key or a value of the wrong type.
    static ASRPerformanceMetrics fromJSON(const nlohmann::json& json);
};

} // namespace kelvane
