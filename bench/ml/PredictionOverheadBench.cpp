// What a prediction costs around the model's own arithmetic, on one core:
//   - a one-operation identity model with the streaming encoders' cache shape
//     [1, 24, 70, 1024] f32 as input and output: unbacked (one copy into a fresh array),
//     backed by the input itself (no copy), backed by another array (one copy), next to one
//     plain copy of the same bytes measured in the same run;
//   - one cache write of one position into a [1, 512, 16, 64] f16 state (read_state,
//     slice_update at a position from an int32 input, coreml_update_state), next to a full
//     copy of that state and a step that rewrites the whole state;
//   - the first prediction of a small model with compact weights (a joint network's two int8
//     linear layers, 640 -> 2048 -> 1030, 3.4 MB), which packs its weights, next to a steady
//     prediction of the same model: measured first, in a process whose memory is still fresh.
// Prints one JSON line per figure (milliseconds per prediction, median of the runs).
//
//   PredictionOverheadBench [--runs N]
#include "platform/ml/MLModel.h"
#include "platform/ml/Threading.h"
#include "tools/modelgen/ModelBuilder.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace ml = tolvek::ml;
namespace fs = std::filesystem;
using namespace tolvek::modelgen;

void figure(const std::string& what, double value, const std::string& unit, const std::string& extra = {}) {
    std::printf("{\"what\": \"%s\", \"value\": %.4f, \"unit\": \"%s\"%s}\n", what.c_str(), value, unit.c_str(), extra.c_str());
    std::fflush(stdout);
}

// Median milliseconds of `runs` calls after two warm-up calls.
double medianMs(int runs, const std::function<void(int)>& body) {
    body(-2);
    body(-1);
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        body(run);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::string reference(const char* name, double ms) {
    char text[96];
    std::snprintf(text, sizeof text, ", \"reference\": \"%s\", \"referenceValue\": %.4f", name, ms);
    return text;
}

void identityFigures(const fs::path& dir, int runs) {
    const std::vector<std::int64_t> shape{1, 24, 70, 1024};
    ModelBuilder b;
    Var x = b.input("cache", MLMultiArrayDataType::float32, shape);
    b.output(b.op("identity", {{"x", x}}, OutType{ScalarType::fp32, shape}, "cache_out"));
    b.write(dir / "Identity.mlmodelc");
    auto model = ml::MLModel::load(dir / "Identity.mlmodelc");
    ml::MLMultiArray input(shape, MLMultiArrayDataType::float32), other(shape, MLMultiArrayDataType::float32);
    for (std::int64_t k = 0; k < input.count(); ++k) static_cast<float*>(input.dataPointer())[k] = static_cast<float>(k % 97);
    const auto provider = ml::MLDictionaryFeatureProvider::of({{"cache", input}});
    const std::size_t bytes = static_cast<std::size_t>(input.count()) * sizeof(float);

    const double copy = medianMs(runs, [&](int) { std::memcpy(other.dataPointer(), input.dataPointer(), bytes); });
    const std::string ref = reference("memcpy of the same bytes", copy);
    figure("identity [1,24,70,1024] f32, unbacked output", medianMs(runs, [&](int) { model->prediction(provider); }), "ms", ref);
    ml::MLPredictionOptions aliased;
    aliased.outputBackings["cache_out"] = input;
    figure("identity [1,24,70,1024] f32, output backed by its input",
           medianMs(runs, [&](int) { model->prediction(provider, aliased); }), "ms", ref);
    ml::MLPredictionOptions backed;
    backed.outputBackings["cache_out"] = other;
    figure("identity [1,24,70,1024] f32, output backed by another array",
           medianMs(runs, [&](int) { model->prediction(provider, backed); }), "ms", ref);
}

void firstCallFigures(const fs::path& dir, int runs) {
    ModelBuilder b;
    Random random(7);
    Var x = b.input("x", MLMultiArrayDataType::float32, {1, 1, 640});
    Var hidden =
        b.op("linear", {{"x", x}, {"weight", b.constant(random.uniform(2048 * 640, -0.05f, 0.05f), {2048, 640}, WeightStorage::int8)}},
             OutType{ScalarType::fp32, {1, 1, 2048}});
    hidden = b.op("relu", {{"x", hidden}}, OutType{ScalarType::fp32, {1, 1, 2048}});
    b.output(
        b.op("linear",
             {{"x", hidden}, {"weight", b.constant(random.uniform(1030 * 2048, -0.05f, 0.05f), {1030, 2048}, WeightStorage::int8)}},
             OutType{ScalarType::fp32, {1, 1, 1030}}, "logits"));
    b.write(dir / "Joint.mlmodelc");
    // A model cache of this run's own: the first load packs the weights and writes them there,
    // as on a machine that never ran the model; the next load maps them.
    const char* saved = std::getenv("TOLVEK_ML_CACHE");
    const std::string savedCache = saved ? saved : "";
    ::setenv("TOLVEK_ML_CACHE", (dir / "cache").c_str(), 1);
    ml::MLMultiArray input({1, 1, 640}, MLMultiArrayDataType::float32);
    for (std::int64_t k = 0; k < input.count(); ++k) static_cast<float*>(input.dataPointer())[k] = static_cast<float>(k % 13) * 0.1f;
    const auto provider = ml::MLDictionaryFeatureProvider::of({{"x", input}});
    for (const char* what : {"small model first prediction (weights packed and written to the model cache), 3.4 MB int8",
                             "small model first prediction (packed weights from the model cache), 3.4 MB int8"}) {
        auto model = ml::MLModel::load(dir / "Joint.mlmodelc");
        const auto start = Clock::now();
        model->prediction(provider);
        const double first = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const double steady = medianMs(runs, [&](int) { model->prediction(provider); });
        figure(what, first, "ms",
               reference("steady prediction of the same model", steady) + ", \"extra\": " + std::to_string(first - steady));
    }
    if (saved) ::setenv("TOLVEK_ML_CACHE", savedCache.c_str(), 1);
    else ::unsetenv("TOLVEK_ML_CACHE");
}

void stateFigures(const fs::path& dir, int runs) {
    const std::vector<std::int64_t> cache{1, 512, 16, 64};
    auto build = [&](const char* name, bool wholeState) {
        ModelBuilder b;
        Var s = b.state("k_cache0", MLMultiArrayDataType::float16, cache);
        Var update = b.input("update", MLMultiArrayDataType::float32, {1, 1, 16, 64});
        Var position = b.input("position", MLMultiArrayDataType::int32, {1});
        Var read = b.op("read_state", {{"input", s}}, OutType{ScalarType::fp16, cache});
        Var written;
        if (wholeState) {
            written = b.op("add", {{"x", read}, {"y", update}}, OutType{ScalarType::fp32, cache});
        } else {
            Var begin = b.op("concat", {{"values", std::vector<Var>{b.ints({0}), position, b.ints({0, 0})}}, {"axis", b.integer(0)}},
                             OutType{ScalarType::int32, {4}});
            Var end = b.op("add", {{"x", begin}, {"y", b.ints({1, 1, 16, 64})}}, OutType{ScalarType::int32, {4}});
            written = b.op("slice_update", {{"x", read}, {"update", update}, {"begin", begin}, {"end", end}},
                           OutType{ScalarType::fp16, cache});
        }
        b.op("coreml_update_state", {{"state", s}, {"value", written}}, OutType{ScalarType::fp16, cache});
        b.output(b.op("identity", {{"x", position}}, OutType{ScalarType::int32, {1}}, "position_out"));
        b.write(dir / name);
        return ml::MLModel::load(dir / name);
    };
    auto step = build("Step.mlmodelc", false);
    auto whole = build("Whole.mlmodelc", true);
    ml::MLMultiArray update({1, 1, 16, 64}, MLMultiArrayDataType::float32), position({1}, MLMultiArrayDataType::int32);
    auto state = step->makeState();
    auto run = [&](const ml::MLModel& model, ml::MLState& s, int k) {
        position.set(0, (k + 2) % 512);
        model.prediction(ml::MLDictionaryFeatureProvider::of({{"update", update}, {"position", position}}), s);
    };
    const auto buffer = state->multiArray("k_cache0");
    std::vector<std::uint16_t> spare(static_cast<std::size_t>(buffer.count()));
    const double copy = medianMs(runs, [&](int) { std::memcpy(spare.data(), buffer.dataPointer(), spare.size() * 2); });
    const double stateCopy = medianMs(runs, [&](int) { state->copy(); });
    const std::string ref = reference("memcpy of the whole f16 state", copy);
    figure("slice_update of one position into a [1,512,16,64] f16 state", medianMs(runs, [&](int k) { run(*step, *state, k); }), "ms",
           ref);
    figure("full copy of the [1,512,16,64] f16 state (MLState::copy)", stateCopy, "ms", ref);
    auto wholeState = whole->makeState();
    figure("step rewriting the whole [1,512,16,64] f16 state", medianMs(runs, [&](int k) { run(*whole, *wholeState, k); }), "ms", ref);
}

} // namespace

int main(int argc, char** argv) {
    int runs = 50;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[++i]));
    ml::setThreadCount(1);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvek-overhead-bench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) return 1;
    const fs::path dir(buffer.data());
    try {
        firstCallFigures(dir, runs);
        identityFigures(dir, runs);
        stateFigures(dir, runs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "PredictionOverheadBench: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
