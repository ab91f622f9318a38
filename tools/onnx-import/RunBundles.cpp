// tolvek-run-bundles: runs model bundles on given inputs and writes their outputs, for the
// tests that compare the runtime with outside references.
//   tolvek-run-bundles CASES.json
// CASES.json: [{"bundle": "<dir>.mlmodelc", "inputs": [{"name": "x", "type": "float32" | "int32",
//   "shape": [1, 4], "file": "<raw little-endian values>"}], "outputs": "<dir>"}, ...]
// For each case it writes <outputs>/outputs.json ({"name": {"type", "shape", "file"}}) with one
// raw file per output (float32, or int32 for integer outputs), or <outputs>/error.txt with the
// runtime's message. Exit status 0 unless CASES.json itself cannot be read.
#include "platform/io/FileInput.h"
#include "platform/ml/MLModel.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tolvek::ml;

std::string readFile(const fs::path& path) {
    std::optional<std::string> bytes = tolvek::io::readWholeFile(path);
    if (!bytes) throw std::runtime_error("cannot read " + path.string());
    return std::move(*bytes);
}

MLMultiArray readInput(const json& entry) {
    const auto shape = entry.at("shape").get<std::vector<std::int64_t>>();
    const std::string type = entry.at("type");
    const MLMultiArrayDataType dataType = type == "int32" ? MLMultiArrayDataType::int32 : MLMultiArrayDataType::float32;
    MLMultiArray array(shape, dataType);
    const std::string bytes = readFile(entry.at("file").get<std::string>());
    if (bytes.size() != static_cast<std::size_t>(array.count()) * 4) throw std::runtime_error("input file of the wrong size");
    if (array.count() > 0) std::memcpy(array.dataPointer(), bytes.data(), bytes.size());
    return array;
}

void runCase(const json& c) {
    const fs::path outDir = c.at("outputs").get<std::string>();
    fs::create_directories(outDir);
    try {
        MLModelConfiguration configuration;
        auto model = MLModel::load(c.at("bundle").get<std::string>(), configuration);
        std::map<std::string, MLFeatureValue> inputs;
        for (const auto& entry : c.at("inputs")) inputs[entry.at("name")] = MLFeatureValue(readInput(entry));
        auto result = model->prediction(MLDictionaryFeatureProvider(inputs));
        json written = json::object();
        for (const auto& name : result->featureNames()) {
            const auto array = result->featureValue(name)->multiArrayValue();
            if (!array) continue;
            const bool whole = array->dataType() == MLMultiArrayDataType::int32;
            std::string bytes;
            if (whole) {
                const auto values = array->toInt32s();
                bytes.assign(reinterpret_cast<const char*>(values.data()), values.size() * 4);
            } else {
                const auto values = array->toFloats();
                bytes.assign(reinterpret_cast<const char*>(values.data()), values.size() * 4);
            }
            const fs::path file = outDir / (name + ".bin");
            std::ofstream(file, std::ios::binary) << bytes;
            written[name] = {{"type", whole ? "int32" : "float32"}, {"shape", array->shape()}, {"file", file.string()}};
        }
        std::ofstream(outDir / "outputs.json") << written.dump();
    } catch (const std::exception& e) {
        std::ofstream(outDir / "error.txt") << e.what();
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tolvek-run-bundles CASES.json\n";
        return 2;
    }
    json cases;
    try {
        cases = json::parse(readFile(argv[1]));
    } catch (const std::exception& e) {
        std::cerr << "tolvek-run-bundles: " << e.what() << "\n";
        return 1;
    }
    for (const auto& c : cases) runCase(c);
    return 0;
}
