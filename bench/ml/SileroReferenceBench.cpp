// Time per 256 ms chunk of the real Silero v5 and v6 models, one thread: our runtime on the
// imported bundle and ONNX Runtime on the same wrapper graph, in the same run, over the
// spoken 60 s track (234 chunks, each with its state from the chunk before). The folder is
// the one the `silero_reference_setup` test writes (tests/silero-reference in the build
// folder); ONNX Runtime runs through tools/reference/silero_reference.mjs. Prints one JSON
// line per figure (medians over the chunks; ONNX Runtime's median is the reference, goal:
// ours at most 1.0 times it).
//
//   SileroReferenceBench [FOLDER] [--runs N]
#include "platform/io/FileInput.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/Threading.h"
#include "tests/support/BuildPaths.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ml = tolvek::ml;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kChunk = 4096, kContext = 64, kHidden = 128;

std::vector<float> readFloats(const fs::path& path) {
    const std::string bytes = tolvek::io::readWholeFile(path).value_or(std::string());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Milliseconds per chunk in our runtime over the whole track, state carried, median.
double ourChunkMilliseconds(const fs::path& bundle, const std::vector<float>& track) {
    auto model = ml::MLModel::load(bundle);
    ml::MLMultiArray audio({1, kContext + kChunk}, ml::MLMultiArrayDataType::float32);
    ml::MLMultiArray hidden({1, kHidden}, ml::MLMultiArrayDataType::float32);
    ml::MLMultiArray cell({1, kHidden}, ml::MLMultiArrayDataType::float32);
    std::memset(hidden.dataPointer(), 0, kHidden * sizeof(float));
    std::memset(cell.dataPointer(), 0, kHidden * sizeof(float));
    auto* a = static_cast<float*>(audio.dataPointer());
    std::vector<double> times;
    const std::size_t chunks = track.size() / kChunk;
    for (std::size_t k = 0; k < chunks; ++k) {
        std::fill(a, a + kContext, 0.0f);
        if (k > 0) std::memcpy(a, track.data() + k * kChunk - kContext, kContext * sizeof(float));
        std::memcpy(a + kContext, track.data() + k * kChunk, kChunk * sizeof(float));
        const ml::MLDictionaryFeatureProvider input({{"audio_input", ml::MLFeatureValue(audio)},
                                                     {"hidden_state", ml::MLFeatureValue(hidden)},
                                                     {"cell_state", ml::MLFeatureValue(cell)}});
        const auto start = Clock::now();
        const auto output = model->prediction(input);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        hidden.assignFloats(output->featureValue("new_hidden_state")->multiArrayValue()->toFloats().data());
        cell.assignFloats(output->featureValue("new_cell_state")->multiArrayValue()->toFloats().data());
    }
    return median(times);
}

// ONNX Runtime's milliseconds per chunk, as its script prints them; negative when it fails.
double referenceChunkMilliseconds(const fs::path& wrapper, const fs::path& track) {
    const fs::path script = fs::path(tolvek::testing::sourceDir()) / "tools" / "reference" / "silero_reference.mjs";
    const std::string command =
        "node '" + script.string() + "' '" + wrapper.string() + "' '" + track.string() + "' --bench 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1.0;
    char line[512] = {};
    std::string text;
    while (std::fgets(line, sizeof line, pipe)) text += line;
    if (pclose(pipe) != 0) return -1.0;
    const auto at = text.find("\"median_ms\":");
    return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + 12);
}

} // namespace

int main(int argc, char** argv) {
    fs::path folder = fs::path(tolvek::testing::binaryDir()) / "tests" / "silero-reference";
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else folder = argv[i];
    }
    if (!fs::exists(folder / "track-20db.f32")) {
        std::fprintf(stderr, "no reference data in %s: run `ctest -R silero_reference_setup` first\n", folder.c_str());
        return 1;
    }
    ml::setThreadCount(1);
    const auto track = readFloats(folder / "track-20db.f32");
    for (const char* version : {"v5", "v6"}) {
        std::vector<double> ours, theirs;
        for (int r = 0; r < runs; ++r) {
            ours.push_back(ourChunkMilliseconds(folder / (std::string(version) + ".mlmodelc"), track));
            theirs.push_back(referenceChunkMilliseconds(folder / (std::string(version) + ".onnx"), folder / "track-20db.f32"));
        }
        const double our = median(ours), their = median(theirs);
        std::printf(
            "{\"what\": \"silero_%s_ms_per_chunk\", \"value\": %.4g, \"unit\": \"ms\", \"reference\": \"onnxruntime_ms_per_chunk\", "
            "\"referenceValue\": %.4g, \"ratio\": %.3g, \"goal\": \"ratio <= 1.0\", \"threads\": 1}\n",
            version, our, their, their > 0 ? our / their : 0.0);
        std::fflush(stdout);
    }
    return 0;
}
