// The model runtime on an encoder with the shapes of the recognizer's (24 conformer layers,
// width 1024, 8 heads, feed-forward 4096, depthwise kernel 9, 8x subsampling of 128 mel
// features; random int8 weights) for one 15 s window: 1501 mel frames -> 188 encoder frames.
// Prints one JSON line per figure: seconds per window at 1, 2 and all threads, the real-time
// factor, and the sustained GFLOP/s next to the sgemm peak measured in the same run.
//
// The peak is the best of two square 2048 x 2048 products at the same thread count: OpenBLAS
// with its own threads, and the runtime's product kernel (which the encoder's linear layers
// use). With `--torch PYTHON`, the same network is run in PyTorch right after each thread
// count (bench/ml/parakeet_encoder_torch.py) for a side-by-side figure.
//
//   ParakeetEncoderBench [--runs N] [--layers N] [--threads a,b,c] [--torch PYTHON]
#include "platform/ml/MLModel.h"
#include "platform/ml/PackedGemm.h"
#include "platform/ml/Threading.h"
#include "tools/modelgen/ConformerEncoder.h"

#include <cblas.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace ml = tolvek::ml;
namespace fs = std::filesystem;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void figure(const std::string& what, double value, const std::string& unit, const std::string& extra = {}) {
    std::printf("{\"what\": \"%s\", \"value\": %.4f, \"unit\": \"%s\"%s}\n", what.c_str(), value, unit.c_str(), extra.c_str());
    std::fflush(stdout);
}

struct Peak {
    double blas = 0, runtime = 0;
    double best() const { return std::max(blas, runtime); }
};

// Best of a few square products, large enough to reach each library's peak.
Peak sgemmPeak(int threads) {
    const int n = 2048;
    const double work = 2.0 * n * n * n / 1e9;
    std::vector<float> a(static_cast<std::size_t>(n) * n, 0.5f), b(a.size(), 0.25f), c(a.size());
    Peak peak;
    openblas_set_num_threads(threads);
    for (int run = 0; run < 4; ++run) {
        const auto start = Clock::now();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
        peak.blas = std::max(peak.blas, work / seconds(start));
    }
    openblas_set_num_threads(1); // the runtime spreads products over threads itself
    ml::setThreadCount(threads);
    if (auto packed = ml::packWeights(b.data(), n, n)) {
        for (int run = 0; run < 4; ++run) {
            const auto start = Clock::now();
            ml::packedLinear(a.data(), n, *packed, nullptr, c.data());
            peak.runtime = std::max(peak.runtime, work / seconds(start));
        }
    }
    return peak;
}

void runTorch(const std::string& python, int threads, int runs, int layers) {
    const std::string command = python + " " TOLVEK_BENCH_SOURCE_DIR "/parakeet_encoder_torch.py --threads " + std::to_string(threads) +
                                " --runs " + std::to_string(runs) + " --layers " + std::to_string(layers);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) std::fputs(line, stdout);
    std::fflush(stdout);
    ::pclose(pipe);
}

} // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::string torch;
    tolvek::modelgen::ConformerEncoderConfig config;
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> threadCounts{1, 2, all};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--layers") config.layers = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--torch") torch = argv[i + 1];
        else if (arg == "--threads") {
            threadCounts.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) threadCounts.push_back(std::max(1, std::atoi(item.c_str())));
        }
    }
    threadCounts.erase(std::unique(threadCounts.begin(), threadCounts.end()), threadCounts.end());

    const char* tmp = std::getenv("TMPDIR");
    std::string folderPattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvek-encoder-bench-XXXXXX";
    std::vector<char> buffer(folderPattern.begin(), folderPattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const fs::path folder(buffer.data());
    const fs::path bundle = folder / "Encoder.mlmodelc";
    int status = 0;
    try {
        auto start = Clock::now();
        tolvek::modelgen::ModelBuilder builder;
        const auto info = tolvek::modelgen::buildConformerEncoder(builder, config);
        builder.write(bundle);
        figure("bundle generation", seconds(start), "s");
        figure("encoder work per window", info.flops / 1e9, "GFLOP", ", \"encoder_frames\": " + std::to_string(info.outputFrames));

        start = Clock::now();
        auto model = ml::MLModel::load(bundle);
        figure("model load", seconds(start), "s");

        ml::MLMultiArray mel({1, config.melBins, config.frames}, ml::MLMultiArrayDataType::float32);
        ml::MLMultiArray length({1}, ml::MLMultiArrayDataType::int32);
        auto* data = static_cast<float*>(mel.dataPointer());
        for (std::int64_t k = 0; k < mel.count(); ++k) data[k] = static_cast<float>((k * 7919) % 2000) / 1000.0f - 1.0f;
        length.set(0, config.frames);
        const auto input = ml::MLDictionaryFeatureProvider::of({{"mel", mel}, {"mel_length", length}});
        const double windowSeconds = (config.frames - 1) * 0.01;

        for (int threads : threadCounts) {
            const Peak peak = sgemmPeak(threads);
            ml::setThreadCount(threads);
            model->prediction(input); // warm-up
            std::vector<double> times;
            for (int run = 0; run < runs; ++run) {
                start = Clock::now();
                model->prediction(input);
                times.push_back(seconds(start));
            }
            std::sort(times.begin(), times.end());
            const double best = times.front(), worst = times.back();
            const double gflops = info.flops / best / 1e9;
            const std::string t = std::to_string(threads);
            figure("sgemm peak (OpenBLAS), " + t + " threads", peak.blas, "GFLOP/s");
            figure("product kernel peak (runtime), " + t + " threads", peak.runtime, "GFLOP/s");
            figure("encoder window, " + t + " threads", best, "s",
                   ", \"worst\": " + std::to_string(worst) + ", \"runs\": " + std::to_string(runs));
            figure("real-time factor, " + t + " threads", best / windowSeconds, "x", ", \"window_seconds\": " + std::to_string(windowSeconds));
            figure("sustained, " + t + " threads", gflops, "GFLOP/s",
                   ", \"peak\": " + std::to_string(peak.best()) + ", \"fraction_of_peak\": " + std::to_string(gflops / peak.best()) +
                       ", \"fraction_of_openblas_peak\": " + std::to_string(gflops / peak.blas));
            if (!torch.empty()) runTorch(torch, threads, runs, config.layers);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ParakeetEncoderBench: %s\n", e.what());
        status = 1;
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    return status;
}
