// The model runtime on an encoder with the shapes of the recognizer's (24 conformer layers,
// width 1024, 8 heads, feed-forward 4096, depthwise kernel 9, 8x subsampling of 128 mel
// features; random int8 weights) for one 15 s window: 1501 mel frames -> 188 encoder frames.
//
// Each way of running the products ("path": instruction set and weight handling) runs in a
// fresh process of its own on the bundle already on disk (and in the page cache), which
// prints one JSON line per figure: the model load seconds, the resident memory after load
// and its peak during the windows (from /proc/self/status), the first window (its CPU seconds
// and page faults too), seconds per window at 1, 2 and all threads, GFLOP/s, and the relative
// error of the encoder output against the fp32-expanded path. The recognizer's default path
// ("quantized") runs once more on all threads alone, so the first window's extra cost over a
// steady one is printed at one thread and at all ("first window cost", with its goal). The
// sgemm peak (OpenBLAS and the runtime's fp32 product kernel on a square 2048 product) is
// measured alongside. Children keep packed weights in a model cache of the run's own: each
// path first runs once on all threads to pack the weights and write them there (lines
// tagged "run": "first load..."), and the measured runs find them there.
//
// With `--torch PYTHON` the same network runs in PyTorch, fp32 and bf16 (torch.autocast on
// the CPU), right after (bench/ml/parakeet_encoder_torch.py), and then, exported with
// torch.onnx.export, in ONNX Runtime (onnxruntime-node from tools/reference, run by `--node`,
// default "node"; bench/ml/parakeet_encoder_ort.mjs); a line says why when either is
// missing. Ratio lines set the default path against both at each thread count.
//
// With `--before BENCH` (this benchmark built from another tree) every path also runs in that
// build's child process, alternating with this one's, its lines tagged "build": "before";
// the first-window and ratio lines are printed for both builds.
//
//   ParakeetEncoderBench [--runs N] [--layers N] [--threads a,b,c] [--paths p,q] [--torch PYTHON]
//                        [--node NODE] [--before BENCH] [--bundle PATH]   (kept there and reused)
//
// Paths: expanded (weights expanded to fp32 at load: the runtime before compact weights),
// compact (int8 weights, fp32 activations), quantized (int8 weights and activations), each
// on the widest instruction set, or with "-avx2" on the AVX2 one ("expanded-avx2" is
// OpenBLAS on fp32 weights), or "-novnni" for the integer products without dot-product
// instructions (the int8 kernels, even where the runtime, left to choose, would take
// OpenBLAS on a processor with one integer multiplier). "quantized-avx2-novnni" runs by
// default, so that any processor measures the path of those without VNNI: its time is set
// against "expanded-avx2" in the same build and, with `--before`, against that build's.
// "-blas" is the path of processors without AVX2 (OpenBLAS on the weights expanded to fp32,
// told to use its SSE kernels of the Nehalem generation unless OPENBLAS_CORETYPE says
// otherwise) and "-scalar" the plain loops.
#include "platform/ml/KernelPath.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/PackedGemm.h"
#include "platform/ml/Threading.h"
#include "tools/modelgen/ConformerEncoder.h"
#include "tests/support/BuildPaths.h"

#include <cblas.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

// A line of /proc/self/status in megabytes ("VmRSS", "VmHWM").
double statusMegabytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::atof(line.c_str() + prefix.size()) / 1024.0;
    return 0;
}

// Starts the peak of the resident set afresh (it then measures the windows alone).
void resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

struct Usage {
    double cpu = 0;    // user and system seconds
    double faults = 0; // minor and major page faults
};

Usage usage() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    const auto secondsOf = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return {secondsOf(u.ru_utime) + secondsOf(u.ru_stime), static_cast<double>(u.ru_minflt + u.ru_majflt)};
}

std::vector<int> parseList(const std::string& text) {
    std::vector<int> values;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) values.push_back(std::max(1, std::atoi(item.c_str())));
    return values;
}

struct Peak {
    double blas = 0, runtime = 0;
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

struct PathSpec {
    ml::MLProductPrecision precision = ml::MLProductPrecision::float32Activations;
    ml::KernelPath kernels = ml::KernelPath::automatic;
    bool dotInstructions = true;
};

bool parsePath(const std::string& name, PathSpec& spec) {
    std::string base = name;
    auto strip = [&](const std::string& suffix) {
        if (base.size() > suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0) {
            base.resize(base.size() - suffix.size());
            return true;
        }
        return false;
    };
    if (strip("-novnni")) spec.dotInstructions = false;
    if (strip("-avx2")) spec.kernels = ml::KernelPath::avx2;
    else if (strip("-blas")) spec.kernels = ml::KernelPath::blas;
    else if (strip("-scalar")) spec.kernels = ml::KernelPath::scalar;
    if (base == "expanded") spec.precision = ml::MLProductPrecision::expandedWeights;
    else if (base == "compact") spec.precision = ml::MLProductPrecision::float32Activations;
    else if (base == "quantized") spec.precision = ml::MLProductPrecision::quantizedActivations;
    else return false;
    return true;
}

void writeFloats(const fs::path& file, const std::vector<float>& values) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

std::vector<float> readFloats(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<float> values;
    float v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) values.push_back(v);
    return values;
}

// The child: one path in a fresh process.
int runPath(const fs::path& bundle, const std::string& name, const std::vector<int>& threadCounts, int runs, double flops,
            const tolvek::modelgen::ConformerEncoderConfig& config, const fs::path& outputFile) {
    PathSpec spec;
    if (!parsePath(name, spec)) {
        std::fprintf(stderr, "unknown path %s\n", name.c_str());
        return 2;
    }
    ml::forceKernelPath(spec.kernels);
    ml::allowDotProductInstructions(spec.dotInstructions);
    // As in the runtime: OpenBLAS on the calling thread, the runtime spreading the products
    // over its threads (OpenBLAS's own threads beside them serialise its calls).
    openblas_set_num_threads(1);
    const std::string tag = ", \"path\": \"" + name + "\", \"kernels\": \"" + ml::kernelPathDescription() + "\"";
    ml::MLModelConfiguration configuration;
    configuration.productPrecision = spec.precision;
    ml::setThreadCount(threadCounts.empty() ? 0 : threadCounts.front());
    auto start = Clock::now();
    auto model = ml::MLModel::load(bundle, configuration);
    figure("model load, " + name, seconds(start), "s", tag);
    figure("resident after load, " + name, statusMegabytes("VmRSS"), "MB", tag);

    ml::MLMultiArray mel({1, config.melBins, config.frames}, ml::MLMultiArrayDataType::float32);
    ml::MLMultiArray length({1}, ml::MLMultiArrayDataType::int32);
    auto* data = static_cast<float*>(mel.dataPointer());
    for (std::int64_t k = 0; k < mel.count(); ++k) data[k] = static_cast<float>((k * 7919) % 2000) / 1000.0f - 1.0f;
    length.set(0, config.frames);
    const auto input = ml::MLDictionaryFeatureProvider::of({{"mel", mel}, {"mel_length", length}});
    const double windowSeconds = (config.frames - 1) * 0.01;

    resetPeak();
    const Usage before = usage();
    start = Clock::now();
    auto first = model->prediction(input);
    const std::string firstTag = tag + ", \"threads\": " + std::to_string(ml::threadCount());
    figure("first window, " + name, seconds(start), "s", firstTag);
    const Usage after = usage();
    figure("first window CPU time, " + name, after.cpu - before.cpu, "s", firstTag);
    figure("first window page faults, " + name, after.faults - before.faults, "", firstTag);
    writeFloats(outputFile, first->featureValue("encoder")->multiArrayValue()->toFloats());
    for (int threads : threadCounts) {
        ml::setThreadCount(threads);
        model->prediction(input); // warm-up
        std::vector<double> times;
        for (int run = 0; run < runs; ++run) {
            start = Clock::now();
            model->prediction(input);
            times.push_back(seconds(start));
        }
        std::sort(times.begin(), times.end());
        const std::string t = std::to_string(threads);
        figure("encoder window, " + name + ", " + t + " threads", times.front(), "s",
               tag + ", \"threads\": " + t + ", \"worst\": " + std::to_string(times.back()) + ", \"runs\": " + std::to_string(runs) +
                   ", \"real_time_factor\": " + std::to_string(times.front() / windowSeconds) +
                   ", \"gflops\": " + std::to_string(flops / times.front() / 1e9));
    }
    figure("resident peak during windows, " + name, statusMegabytes("VmHWM"), "MB", tag);
    return 0;
}

// Runs `command`, printing each JSON line it prints with `tag` added before its closing brace,
// and keeps each line's value by its "what"; false when the command failed.
bool runAndEcho(const std::string& command, const std::string& tag, std::map<std::string, double>& values) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return false;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        const std::size_t close = line.rfind('}');
        if (line.empty() || line.front() != '{' || close == std::string::npos) {
            std::printf("%s\n", line.c_str());
            continue;
        }
        line.insert(close, tag);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        const auto printed = nlohmann::json::parse(line, nullptr, false);
        if (!printed.is_discarded() && printed.contains("what") && printed["what"].is_string() && printed.contains("value") &&
            printed["value"].is_number())
            values[printed["what"].get<std::string>()] = printed["value"].get<double>();
    }
    return ::pclose(pipe) == 0;
}

void skipped(const std::string& what, const std::string& why) {
    std::printf("{\"what\": \"%s\", \"skipped\": \"%s\"}\n", what.c_str(), why.c_str());
    std::fflush(stdout);
}

// The value of the first figure whose "what" starts with `prefix` and ends with `suffix`.
double findValue(const std::map<std::string, double>& values, const std::string& prefix, const std::string& suffix) {
    for (const auto& [what, value] : values)
        if (what.rfind(prefix, 0) == 0 && what.size() >= suffix.size() &&
            what.compare(what.size() - suffix.size(), suffix.size(), suffix) == 0)
            return value;
    return 0;
}

double relativeError(const std::vector<float>& values, const std::vector<float>& reference, double& worstOfLargest) {
    double error = 0, norm = 0, worst = 0, largest = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double d = static_cast<double>(values[i]) - reference[i];
        error += d * d;
        norm += static_cast<double>(reference[i]) * reference[i];
        worst = std::max(worst, std::fabs(d));
        largest = std::max(largest, std::fabs(static_cast<double>(reference[i])));
    }
    worstOfLargest = worst / std::max(largest, 1e-30);
    return std::sqrt(error / std::max(norm, 1e-30));
}

constexpr const char* kDefaultPath = "quantized";                      // the recognizer's
constexpr double kFirstWindowGoalOne = 1.0, kFirstWindowGoalAll = 0.3; // seconds over a steady window
constexpr double kRatioGoal = 0.5;                                     // of ONNX Runtime's time
// The integer path on processors without dot-product instructions (forced here, so that any
// processor measures it), set against fp32 on the same instruction set and against the
// `--before` build.
constexpr const char* kNoDotPath = "quantized-avx2-novnni";
constexpr const char* kNoDotReference = "expanded-avx2";
constexpr double kNoDotGoalBefore = 0.5; // of the before build's time

} // namespace

// Whether the environment this program was started with names OpenBLAS's kernels: OpenBLAS
// sets the variable itself as it loads, so getenv() cannot tell.
bool startedWithCoreType() {
    std::ifstream in("/proc/self/environ", std::ios::binary);
    for (std::string entry; std::getline(in, entry, '\0');)
        if (entry.rfind("OPENBLAS_CORETYPE=", 0) == 0) return true;
    return false;
}

int main(int argc, char** argv) {
    const bool coreTypeGiven = startedWithCoreType();
    int runs = 3;
    std::string torch, node = "node", before, child, bundleArgument, outputArgument, keptBundle;
    std::vector<std::string> paths{"expanded", "compact", "quantized", "expanded-avx2", "compact-avx2", "quantized-avx2", kNoDotPath};
    tolvek::modelgen::ConformerEncoderConfig config;
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> threadCounts{1, 2, all};
    double childFlops = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--layers") config.layers = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--torch") torch = argv[i + 1];
        else if (arg == "--node") node = argv[i + 1];
        else if (arg == "--before") before = argv[i + 1];
        else if (arg == "--threads") threadCounts = parseList(argv[i + 1]);
        else if (arg == "--paths") {
            paths.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) paths.push_back(item);
        } else if (arg == "--bundle") keptBundle = argv[i + 1];
        else if (arg == "--child-path") child = argv[i + 1];
        else if (arg == "--child-bundle") bundleArgument = argv[i + 1];
        else if (arg == "--child-output") outputArgument = argv[i + 1];
        else if (arg == "--child-flops") childFlops = std::atof(argv[i + 1]);
    }
    threadCounts.erase(std::unique(threadCounts.begin(), threadCounts.end()), threadCounts.end());
    std::string threadList;
    for (int t : threadCounts) threadList += (threadList.empty() ? "" : ",") + std::to_string(t);

    if (!child.empty()) {
        try {
            return runPath(bundleArgument, child, threadCounts, runs, childFlops, config, outputArgument);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ParakeetEncoderBench (%s): %s\n", child.c_str(), e.what());
            return 1;
        }
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string folderPattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvek-encoder-bench-XXXXXX";
    std::vector<char> buffer(folderPattern.begin(), folderPattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const fs::path folder(buffer.data());
    const fs::path bundle = keptBundle.empty() ? folder / "Encoder.mlmodelc" : fs::path(keptBundle);
    int status = 0;
    try {
        const auto& features = ml::cpuFeatures();
        std::printf(
            "{\"what\": \"processor\", \"avx2_fma_f16c\": %s, \"avx_vnni\": %s, \"avx512\": %s, \"avx512_vnni\": %s, \"avx512_bf16\": %s}\n",
            features.avx2 ? "true" : "false", features.avxVnni ? "true" : "false", features.avx512 ? "true" : "false",
            features.avx512Vnni ? "true" : "false", features.avx512Bf16 ? "true" : "false");
        double flops = 0;
        {
            auto start = Clock::now();
            tolvek::modelgen::ModelBuilder builder;
            const auto info = tolvek::modelgen::buildConformerEncoder(builder, config);
            if (!fs::exists(bundle)) builder.write(bundle);
            flops = info.flops;
            figure("bundle generation", seconds(start), "s");
            figure("encoder work per window", info.flops / 1e9, "GFLOP", ", \"encoder_frames\": " + std::to_string(info.outputFrames));
            figure("weight file", static_cast<double>(fs::file_size(bundle / "weights" / "weight.bin")) / (1 << 20), "MB");
        }
        for (int threads : threadCounts) {
            const Peak peak = sgemmPeak(threads);
            figure("sgemm peak (OpenBLAS), " + std::to_string(threads) + " threads", peak.blas, "GFLOP/s");
            figure("fp32 product kernel peak (runtime), " + std::to_string(threads) + " threads", peak.runtime, "GFLOP/s");
        }
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        struct Build {
            std::string label, binary;
            std::map<std::string, double> values;
            std::vector<float> reference;
        };
        std::vector<Build> builds;
        if (!before.empty()) builds.push_back({"before", before, {}, {}});
        builds.push_back({"this", self, {}, {}});
        const auto tagOf = [&](const Build& build) { return before.empty() ? std::string() : ", \"build\": \"" + build.label + "\""; };
        const auto childCommand = [&](const Build& build, const std::string& path, const fs::path& output,
                                      const std::string& threads) {
            // A processor without AVX2 has no more than SSE for OpenBLAS either.
            PathSpec spec;
            const bool oldProcessor = parsePath(path, spec) && spec.kernels == ml::KernelPath::blas && !coreTypeGiven;
            return std::string(oldProcessor ? "OPENBLAS_CORETYPE=Nehalem " : "") + build.binary + " --child-path " + path +
                   " --child-bundle " + bundle.string() + " --child-output " + output.string() + " --child-flops " +
                   std::to_string(flops) + " --threads " + threads + " --runs " + std::to_string(runs) + " --layers " +
                   std::to_string(config.layers);
        };
        // Children keep packed weights in a model cache of this run's own. Each path's first
        // load packs the weights and writes them there, as on a machine that never ran the
        // model (a run of its own, on all threads); the measured runs then map them, as every
        // later run of the model does.
        ::setenv("TOLVEK_ML_CACHE", (folder / "cache").c_str(), 1);
        ::setenv("TMPDIR", folder.c_str(), 1); // where a `--before` build older than that variable keeps it
        for (const auto& path : paths) {
            // The builds alternate path by path, so a change in the machine's load falls on both.
            for (auto& build : builds) {
                const fs::path output = folder / (build.label + "-" + path + ".out");
                std::map<std::string, double> firstLoad;
                if (!runAndEcho(childCommand(build, path, output, std::to_string(all)) + " --runs 1",
                                tagOf(build) + ", \"run\": \"first load: packs the weights and writes the model cache\"", firstLoad)) {
                    std::fprintf(stderr, "path %s failed (%s build)\n", path.c_str(), build.label.c_str());
                    status = 1;
                    continue;
                }
                if (!runAndEcho(childCommand(build, path, output, threadList), tagOf(build), build.values)) {
                    std::fprintf(stderr, "path %s failed (%s build)\n", path.c_str(), build.label.c_str());
                    status = 1;
                    continue;
                }
                const auto values = readFloats(output);
                if (path.rfind("expanded", 0) == 0 && build.reference.empty()) build.reference = values;
                if (!build.reference.empty() && values.size() == build.reference.size()) {
                    double worst = 0;
                    const double error = relativeError(values, build.reference, worst);
                    figure("relative error against expanded fp32, " + path, error, "",
                           ", \"path\": \"" + path + "\", \"max_abs_error_of_max\": " + std::to_string(worst) + tagOf(build));
                }
            }
        }
        // The first window's extra cost at one thread (from the runs above) and on all threads
        // (a run of its own: a process has one first window).
        const bool defaultPath = std::find(paths.begin(), paths.end(), kDefaultPath) != paths.end();
        const int most = *std::max_element(threadCounts.begin(), threadCounts.end());
        if (defaultPath) {
            const std::string name = kDefaultPath;
            for (auto& build : builds) {
                std::map<std::string, double> single;
                const fs::path output = folder / (build.label + "-first.out");
                if (threadCounts.size() > 1 && !runAndEcho(childCommand(build, name, output, std::to_string(most)),
                                                           tagOf(build) + ", \"run\": \"first window on all threads\"", single)) {
                    status = 1;
                    continue;
                }
                const std::string firstWhat = "first window, " + name;
                const auto cost = [&](const std::map<std::string, double>& values, int threads, double goal) {
                    const std::string t = std::to_string(threads);
                    // (Builds before the model cache named the line after the packing.)
                    const std::string olderWhat = "first window (weights packed on first use), " + name;
                    const double first = values.count(firstWhat)   ? values.at(firstWhat)
                                         : values.count(olderWhat) ? values.at(olderWhat)
                                                                   : 0;
                    const double steady = findValue(values, "encoder window, " + name + ", " + t + " threads", "");
                    if (first <= 0 || steady <= 0) return;
                    figure("first window cost (first - steady), " + name + ", " + t + " threads", first - steady, "s",
                           ", \"path\": \"" + name + "\", \"threads\": " + t + ", \"first\": " + std::to_string(first) +
                               ", \"steady\": " + std::to_string(steady) + ", \"goal\": " + std::to_string(goal) + tagOf(build));
                };
                cost(build.values, threadCounts.front(), threadCounts.front() == 1 ? kFirstWindowGoalOne : kFirstWindowGoalAll);
                if (threadCounts.size() > 1) cost(single, most, kFirstWindowGoalAll);
            }
        }
        std::map<std::string, double> references;
        if (!torch.empty()) {
            const std::string script = tolvek::testing::sourceDir() + "/bench/ml/parakeet_encoder_torch.py";
            const std::string command = torch + " " + script + " --threads " + threadList + " --runs " + std::to_string(runs) +
                                        " --layers " + std::to_string(config.layers) + " --dtypes fp32,bf16";
            if (!runAndEcho(command, "", references)) std::fprintf(stderr, "the PyTorch run failed\n");
            const std::string modules = tolvek::testing::sourceDir() + "/tools/reference";
            const fs::path exported = folder / "onnx" / "encoder.onnx";
            fs::create_directories(exported.parent_path());
            std::map<std::string, double> ignored;
            if (!fs::exists(modules + "/node_modules/onnxruntime-node/package.json"))
                skipped("onnxruntime encoder window", "onnxruntime-node is not installed in tools/reference (npm ci there)");
            else if (std::system((node + " --version > /dev/null 2>&1").c_str()) != 0)
                skipped("onnxruntime encoder window", "no node program (" + node + ")");
            else if (!runAndEcho(torch + " " + script + " --layers " + std::to_string(config.layers) + " --export " +
                                     exported.string() + " 2> /dev/null",
                                 "", ignored))
                skipped("onnxruntime encoder window", "torch.onnx.export failed (is python3-torch installed?)");
            else if (!runAndEcho(node + " " + tolvek::testing::sourceDir() + "/bench/ml/parakeet_encoder_ort.mjs --model " +
                                     exported.string() + " --references " + modules + " --threads " + threadList + " --runs " +
                                     std::to_string(runs),
                                 "", references))
                std::fprintf(stderr, "the ONNX Runtime run failed\n");
            fs::remove_all(exported.parent_path());
        }
        // The recognizer's default path against each reference at each thread count.
        for (const auto& build : builds) {
            if (!defaultPath) break;
            for (int threads : threadCounts) {
                const std::string t = std::to_string(threads);
                const double ours =
                    findValue(build.values, std::string("encoder window, ") + kDefaultPath + ", " + t + " threads", "");
                const struct {
                    const char* name;
                    std::string prefix, suffix;
                    double goal;
                } against[] = {{"onnxruntime fp32", "onnxruntime ", " fp32 encoder window, " + t + " threads", kRatioGoal},
                               {"pytorch bf16", "pytorch ", " bf16 encoder window, " + t + " threads", kRatioGoal},
                               {"pytorch fp32", "pytorch ", " fp32 encoder window, " + t + " threads", 0}};
                for (const auto& reference : against) {
                    const double theirs = findValue(references, reference.prefix, reference.suffix);
                    if (ours <= 0 || theirs <= 0) continue;
                    std::string extra = ", \"path\": \"" + std::string(kDefaultPath) + "\", \"threads\": " + t +
                                        ", \"ours\": " + std::to_string(ours) + ", \"reference\": " + std::to_string(theirs);
                    if (reference.goal > 0) extra += ", \"goal\": " + std::to_string(reference.goal);
                    figure(std::string("time against ") + reference.name + ", " + kDefaultPath + ", " + t + " threads", ours / theirs,
                           "", extra + tagOf(build));
                }
            }
        }
        // The integer path without dot-product instructions against fp32 in the same build,
        // and against the before build.
        for (const auto& build : builds)
            for (int threads : threadCounts) {
                const std::string t = std::to_string(threads), window = ", " + t + " threads";
                const double ours = findValue(build.values, std::string("encoder window, ") + kNoDotPath + window, "");
                const double fp32 = findValue(build.values, std::string("encoder window, ") + kNoDotReference + window, "");
                const std::string extra = ", \"path\": \"" + std::string(kNoDotPath) + "\", \"threads\": " + t +
                                          ", \"ours\": " + std::to_string(ours) + tagOf(build);
                if (ours > 0 && fp32 > 0)
                    figure(std::string("time against ") + kNoDotReference + ", " + kNoDotPath + window, ours / fp32, "",
                           extra + ", \"reference\": " + std::to_string(fp32) + ", \"goal\": 1");
                const double before = builds.size() > 1
                                          ? findValue(builds.front().values, std::string("encoder window, ") + kNoDotPath + window, "")
                                          : 0;
                if (&build != &builds.front() && ours > 0 && before > 0)
                    figure(std::string("time against the before build, ") + kNoDotPath + window, ours / before, "",
                           extra + ", \"reference\": " + std::to_string(before) + ", \"goal\": " + std::to_string(kNoDotGoalBefore));
            }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ParakeetEncoderBench: %s\n", e.what());
        status = 1;
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    return status;
}
