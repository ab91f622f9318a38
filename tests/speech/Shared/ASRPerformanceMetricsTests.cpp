/*
 * Pins the two written forms of the metrics: the text summary and the keyed JSON. An absent GPU
 * value shows as N/A in the summary but drops its key from the JSON. Reading is tested on dumped
 * and reparsed text, so the round trip covers the written form too.
 */
#include "speech/Shared/ASRPerformanceMetrics.h"

#include <gtest/gtest.h>

using kelvane::ASRPerformanceMetrics;

TEST(ASRPerformanceMetrics, SummaryLines) {
    // The digits probe rounding: 0.0125 prints as 0.013 and 123.46 as 123.5, while 512.25, an
    // exact tie in binary, prints as 512.2.
    ASRPerformanceMetrics metrics{0.0125, 1.5, 0.25, 2.0, 123.46f, 512.25f, std::nullopt};
    EXPECT_EQ(metrics.summary(),
              "Performance Metrics:\n- Preprocessor: 0.013s\n- Encoder: 1.500s\n- Decoder: 0.250s\n- Total: 2.000s\n"
              "- RTFx: 123.5x real-time\n- Peak Memory: 512.2 MB\n- GPU Utilization: N/A");
    metrics.gpuUtilization = 42.26f;
    EXPECT_TRUE(metrics.summary().ends_with("\n- GPU Utilization: 42.3%"));
}

TEST(ASRPerformanceMetrics, KeyedFormRoundTripsAndRequiresItsKeys) {
    ASRPerformanceMetrics metrics{0.5, 1.0, 2.0, 3.5, 20.0f, 100.0f, std::nullopt};
    const auto json = metrics.toJSON();
    EXPECT_EQ(json.dump(), R"({"preprocessorTime":0.5,"encoderTime":1.0,"decoderTime":2.0,"totalProcessingTime":3.5,)"
                           R"("rtfx":20.0,"peakMemoryMB":100.0})");
    const auto back = ASRPerformanceMetrics::fromJSON(nlohmann::json::parse(json.dump()));
    EXPECT_EQ(back.totalProcessingTime, 3.5);
    EXPECT_FALSE(back.gpuUtilization);

    // A float 0.1 widened to double would print as 0.10000000149011612; the output has to keep the
    // short form.
    metrics.rtfx = 0.1f;
    metrics.gpuUtilization = 33.3f;
    EXPECT_TRUE(metrics.toJSON().dump().ends_with(R"("rtfx":0.1,"peakMemoryMB":100.0,"gpuUtilization":33.3})"))
        << metrics.toJSON().dump();

    auto withGpu = nlohmann::json::parse(json.dump());
    withGpu["gpuUtilization"] = 12.5;
    EXPECT_EQ(ASRPerformanceMetrics::fromJSON(withGpu).gpuUtilization, 12.5f);
    // An explicit null reads like an absent key, whereas leaving out rtfx throws.
    withGpu["gpuUtilization"] = nullptr;
    EXPECT_FALSE(ASRPerformanceMetrics::fromJSON(withGpu).gpuUtilization);

    auto missing = nlohmann::json::parse(json.dump());
    missing.erase("rtfx");
    EXPECT_THROW(ASRPerformanceMetrics::fromJSON(missing), nlohmann::json::exception);
    auto wrongType = nlohmann::json::parse(json.dump());
    wrongType["encoderTime"] = "fast";
    EXPECT_THROW(ASRPerformanceMetrics::fromJSON(wrongType), nlohmann::json::exception);
}
