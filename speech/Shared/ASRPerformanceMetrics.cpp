/*
 * Presents one set of recognition timings and resource figures as readable text or as JSON, and
 * reads the JSON form back. toJSON and fromJSON must agree on the key names. GPU utilisation is
 * the one optional figure, and each method handles its absence.
 */
#include "speech/Shared/ASRPerformanceMetrics.h"

#include "platform/text/FloatText.h"
#include "speech/Shared/JSONFloat.h"

#include <cstdio>

namespace kelvane {

namespace {

using tolvek::text::formatted;

} // namespace

std::string ASRPerformanceMetrics::summary() const {
    return "Performance Metrics:\n"
           "- Preprocessor: " +
           formatted("%.3f", preprocessorTime) +
           "s\n"
           "- Encoder: " +
           formatted("%.3f", encoderTime) +
           "s\n"
           "- Decoder: " +
           formatted("%.3f", decoderTime) +
           "s\n"
           "- Total: " +
           formatted("%.3f", totalProcessingTime) +
           "s\n"
           "- RTFx: " +
           formatted("%.1f", rtfx) +
           "x real-time\n"
           "- Peak Memory: " +
           formatted("%.1f", peakMemoryMB) +
           " MB\n"
           "- GPU Utilization: " +
           (gpuUtilization ? formatted("%.1f%%", *gpuUtilization) : std::string("N/A"));
}

nlohmann::ordered_json ASRPerformanceMetrics::toJSON() const {
    nlohmann::ordered_json json;
    json["preprocessorTime"] = preprocessorTime;
    json["encoderTime"] = encoderTime;
    json["decoderTime"] = decoderTime;
    json["totalProcessingTime"] = totalProcessingTime;
    json["rtfx"] = jsonFloat(rtfx);
    json["peakMemoryMB"] = jsonFloat(peakMemoryMB);
    // When there is no value the key is left out altogether.
    if (gpuUtilization) json["gpuUtilization"] = jsonFloat(*gpuUtilization);
    return json;
}

ASRPerformanceMetrics ASRPerformanceMetrics::fromJSON(const nlohmann::json& json) {
    ASRPerformanceMetrics metrics;
    // at() throws when a key is missing and get() when the value is not a number, so the figures
    // read this way are required.
    metrics.preprocessorTime = json.at("preprocessorTime").get<double>();
    metrics.encoderTime = json.at("encoderTime").get<double>();
    metrics.decoderTime = json.at("decoderTime").get<double>();
    metrics.totalProcessingTime = json.at("totalProcessingTime").get<double>();
    metrics.rtfx = json.at("rtfx").get<float>();
    metrics.peakMemoryMB = json.at("peakMemoryMB").get<float>();
    const auto gpu = json.find("gpuUtilization");
    // A missing key and an explicit null both leave the value unset.
    if (gpu != json.end() && !gpu->is_null()) metrics.gpuUtilization = gpu->get<float>();
    return metrics;
}

} // namespace kelvane
