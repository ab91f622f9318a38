#include "tests/speech/ASR/Parakeet/support/OracleModelParts.h"

#include <fstream>
#include <stdexcept>

namespace kelvane::oracle_parts {

using tolvek::ml::mil::ScalarType;
using tolvek::modelgen::ModelBuilder;
using tolvek::modelgen::OutType;
using tolvek::modelgen::Var;

OutType f32(std::vector<std::int64_t> shape) { return {ScalarType::fp32, std::move(shape)}; }
OutType i32(std::vector<std::int64_t> shape) { return {ScalarType::int32, std::move(shape)}; }

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

Var firstAsInt(ModelBuilder& b, const Var& step) {
    const std::vector<std::int64_t> one{1, 1, 1};
    const Var value = b.op("slice_by_size", {{"x", step}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, 1, 1})}}, f32(one));
    return b.op("cast", {{"x", value}, {"dtype", b.string("int32")}}, i32(one));
}

Var tableEntry(ModelBuilder& b, const std::vector<std::int32_t>& table, int stride, const Var& code, const Var& last) {
    const std::vector<std::int64_t> one{1, 1, 1};
    const Var row = b.op("mul", {{"x", code}, {"y", b.integer(stride)}}, i32(one));
    const Var index = b.op("reshape", {{"x", b.op("add", {{"x", row}, {"y", last}}, i32(one))}, {"shape", b.ints({1})}}, i32({1}));
    const Var values = b.constantInts(table, {static_cast<std::int64_t>(table.size())});
    return b.op("gather", {{"x", values}, {"indices", index}, {"axis", b.integer(0)}}, i32({1}));
}

void recurrentOutputs(ModelBuilder& b, const std::vector<std::int64_t>& state, const Var& token, const Var& h, const Var& c) {
    const Var zeroed = b.op("mul", {{"x", h}, {"y", b.scalar(0.0f)}}, f32(state));
    b.output(b.op("add", {{"x", zeroed}, {"y", token}}, f32(state), "h_out"));
    b.output(b.op("add", {{"x", c}, {"y", b.scalar(1.0f)}}, f32(state), "c_out"));
}

} // namespace kelvane::oracle_parts
