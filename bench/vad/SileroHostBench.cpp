// What the Silero detector costs around its model: one hour of 16 kHz audio (14,063 chunks
// of 4096 samples) through VadManager::processAudioSamples with a generated model at the
// real shapes ([1, 4160] audio, [1, 128] states). Host time is the wall time minus the
// model's own summed prediction time; host allocations are the allocations of the call
// minus those the predictions make (measured per prediction in the same run). One thread.
// Prints one JSON line per figure (median of the runs for times).
//
//   SileroHostBench [--runs N]
#include "VadFixtures.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/Threading.h"
#include "speech/VAD/VadManager.h"
#include "tests/support/Subprocess.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<std::uint64_t> allocations{0};

void* counted(std::size_t size, std::size_t alignment = 0) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = alignment ? std::aligned_alloc(alignment, (std::max<std::size_t>(size, 1) + alignment - 1) / alignment * alignment)
                        : std::malloc(std::max<std::size_t>(size, 1));
    if (!p) throw std::bad_alloc();
    return p;
}

} // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return counted(size, static_cast<std::size_t>(alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return counted(size, static_cast<std::size_t>(alignment)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
namespace ml = tolvek::ml;

void figure(const std::string& what, double value, const std::string& unit, const std::string& extra = {}) {
    std::printf("{\"what\": \"%s\", \"value\": %.6g, \"unit\": \"%s\"%s}\n", what.c_str(), value, unit.c_str(), extra.c_str());
    std::fflush(stdout);
}

std::string reference(const char* name, double value) {
    char text[128];
    std::snprintf(text, sizeof text, ", \"reference\": \"%s\", \"referenceValue\": %.6g", name, value);
    return text;
}

// CPU seconds of the calling thread: unlike wall time, not inflated when other work shares
// the machine.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    int runs = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    ml::setThreadCount(1);

    tolvek::testing::TempDir dir;
    const std::string bundle = dir.file("silero.mlmodelc");
    kelvane::testing::writeSileroModel(bundle);
    const auto model = ml::MLModel::load(bundle);
    kelvane::VadManager manager(kelvane::VadConfig::defaultConfig(), model);

    // One hour of audio: a slow tone with a little deterministic noise.
    const std::size_t hour = 3600u * 16000u;
    std::vector<float> audio(hour);
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < hour; ++i) {
        seed = seed * 1664525u + 1013904223u;
        audio[i] = 0.3f * static_cast<float>((i / 97) % 2) + static_cast<float>(seed >> 8) * (0.01f / 16777216.0f);
    }
    const std::size_t chunks = (hour + 4095) / 4096;

    // Allocations of one prediction, on inputs shaped like the detector's.
    const ml::MLMultiArray a({1, 4160}, ml::MLMultiArrayDataType::float32);
    const ml::MLMultiArray h({1, 128}, ml::MLMultiArrayDataType::float32);
    const ml::MLMultiArray c({1, 128}, ml::MLMultiArrayDataType::float32);
    const auto inputs = ml::MLDictionaryFeatureProvider::of({{"audio_input", a}, {"hidden_state", h}, {"cell_state", c}});
    model->prediction(inputs);
    const int probes = 256;
    const std::uint64_t probeStart = allocations.load();
    for (int i = 0; i < probes; ++i) model->prediction(inputs);
    const std::uint64_t probeAllocations = allocations.load() - probeStart;
    const double perPrediction = static_cast<double>(probeAllocations) / probes;
    // CPU time of the predictions alone, as many as the hour has chunks.
    const double predictionsCpuStart = threadSeconds();
    for (std::size_t i = 0; i < (hour + 4095) / 4096; ++i) model->prediction(inputs);
    const double predictionsCpu = threadSeconds() - predictionsCpuStart;

    manager.processAudioSamples(std::span<const float>(audio).first(4096 * 4)); // pools made, caches warm

    // The same copy the detector makes of every chunk, for scale.
    std::vector<float> copy(hour);
    const auto copyStart = Clock::now();
    std::memcpy(copy.data(), audio.data(), hour * sizeof(float));
    const double copySeconds = std::chrono::duration<double>(Clock::now() - copyStart).count();

    std::vector<double> wall, host, predicted, hostAllocationsPerChunk, cpu;
    for (int run = 0; run < runs; ++run) {
        const double predictionBefore = model->predictionSeconds();
        const std::uint64_t countBefore = model->predictionCount();
        const std::uint64_t allocationsBefore = allocations.load();
        const auto start = Clock::now();
        const double cpuStart = threadSeconds();
        const auto results = manager.processAudioSamples(audio);
        cpu.push_back(threadSeconds() - cpuStart);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const std::uint64_t made = allocations.load() - allocationsBefore;
        const double inPredictions = model->predictionSeconds() - predictionBefore;
        if (results.size() != chunks || model->predictionCount() - countBefore != chunks) {
            std::fprintf(stderr, "expected %zu chunks, got %zu results\n", chunks, results.size());
            return 1;
        }
        wall.push_back(seconds);
        predicted.push_back(inPredictions);
        host.push_back(seconds - inPredictions);
        hostAllocationsPerChunk.push_back((static_cast<double>(made) - perPrediction * static_cast<double>(chunks)) /
                                          static_cast<double>(chunks));
    }

    figure("silero_chunks_per_hour", static_cast<double>(chunks), "chunks");
    figure("silero_host_seconds_per_hour", median(host), "s", reference("goal", 0.5));
    figure("silero_wall_seconds_per_hour", median(wall), "s");
    figure("silero_prediction_seconds_per_hour", median(predicted), "s");
    figure("silero_host_microseconds_per_chunk", median(host) / static_cast<double>(chunks) * 1e6, "us",
           reference("memcpy_of_the_hour_s", copySeconds));
    figure("silero_cpu_seconds_per_hour", median(cpu), "s", reference("predictions_alone_cpu_s", predictionsCpu));
    figure("silero_host_cpu_seconds_per_hour", median(cpu) - predictionsCpu, "s", reference("goal", 0.5));
    figure("silero_allocations_per_prediction", perPrediction, "allocations");
    figure("silero_host_allocations_per_chunk", median(hostAllocationsPerChunk), "allocations", reference("goal", 0.0));
    return 0;
}
