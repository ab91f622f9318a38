// Writes seed inputs for ml_model_fuzzer into a folder: the programs and weight files of a
// few generated models, each prefixed with the fuzzer's selector byte.
#include "tools/modelgen/ConformerEncoder.h"
#include "tools/modelgen/ModelBuilder.h"

#include <fstream>
#include <iostream>
#include <string>

namespace {

using namespace tolvek::modelgen;

void save(const std::string& folder, const std::string& name, char selector, const std::string& bytes) {
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out.put(selector);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void seeds(const std::string& folder, const std::string& name, const ModelBuilder& b) {
    save(folder, name + ".mil", 0, b.programText());
    const auto weights = b.weightData();
    save(folder, name + ".bin", 1, std::string(weights.begin(), weights.end()));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: ml_fuzz_corpus FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    {
        ModelBuilder b;
        Var x = b.input("x", MLMultiArrayDataType::float32, {1, 4}, ShapeFlex{{}, {{1, 4}, {4, 4}}});
        Var s = b.state("s", MLMultiArrayDataType::float16, {1, 4});
        Var w = b.constant({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {4, 4}, WeightStorage::int8);
        Var p = b.constant({0.5f, 1.5f, -2.0f, 4.0f}, {1, 4}, WeightStorage::palettized4);
        Var y = b.op("linear", {{"x", x}, {"weight", w}}, OutType{ScalarType::fp32, {-1, 4}});
        Var r = b.op("read_state", {{"input", s}}, OutType{ScalarType::fp16, {1, 4}});
        Var z = b.op("add", {{"x", y}, {"y", r}}, OutType{ScalarType::fp32, {-1, 4}});
        Var q = b.op("mul", {{"x", z}, {"y", p}}, OutType{ScalarType::fp32, {-1, 4}});
        auto parts = b.op("split", {{"x", q}, {"num_splits", b.integer(2)}, {"axis", b.integer(1)}},
                          {OutType{ScalarType::fp32, {-1, 2}}, OutType{ScalarType::fp32, {-1, 2}}});
        Var c = b.op("concat", {{"values", parts}, {"axis", b.integer(-1)}}, OutType{ScalarType::fp32, {-1, 4}});
        b.output(b.op("softmax", {{"x", c}, {"axis", b.integer(-1)}}, OutType{ScalarType::fp32, {-1, 4}}, "y"));
        seeds(folder, "small", b);
    }
    {
        ModelBuilder b;
        ConformerEncoderConfig config;
        config.layers = 1;
        config.dModel = 16;
        config.heads = 2;
        config.ffDim = 32;
        config.melBins = 16;
        config.frames = 33;
        config.subsamplingChannels = 4;
        buildConformerEncoder(b, config);
        seeds(folder, "encoder", b);
    }
    return 0;
}
