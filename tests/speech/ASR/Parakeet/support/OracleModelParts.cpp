/*
 * Supplies the graph pieces from which oracle models are assembled: decoder inputs, a table
 * lookup, logits that peak at a chosen token, and recurrent outputs that reveal what was fed. A
 * token travels as a float in element 0 of the decoder output, firstAsInt() turns it back into an
 * integer, tableEntry() finds the answer and distanceLogits() makes it the argmax. The helpers add
 * operations to the caller's builder, and the caller writes the bundle once its outputs are
 * declared.
 */
#include "tests/speech/ASR/Parakeet/support/OracleModelParts.h"

#include <fstream>
#include <stdexcept>

namespace kelvane::oracle_parts {

using tolvek::ml::mil::ScalarType;
using tolvek::modelgen::ModelBuilder;
using tolvek::modelgen::OutType;
using tolvek::modelgen::Var;

void writeText(const std::filesystem::path& path, const std::string& text) {
    // Binary mode keeps line endings unchanged on any platform. The check after the write also
    // catches a failed open.
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

Var firstAsInt(ModelBuilder& b, const Var& step) {
    const std::vector<std::int64_t> one{1, 1, 1};
    const Var value = b.op("slice_by_size", {{"x", step}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, 1, 1})}}, f32(one));
    return b.op("cast", {{"x", value}, {"dtype", b.string("int32")}}, i32(one));
}

// Computes code * stride + last per row, and a single last token broadcasts over several codes.
// The caller must keep the index inside the table.
Var tableEntry(ModelBuilder& b, const std::vector<std::int32_t>& table, int stride, const Var& code, const Var& last,
               std::int64_t rows) {
    const std::vector<std::int64_t> column{1, rows, 1};
    const Var row = b.op("mul", {{"x", code}, {"y", b.integer(stride)}}, i32(column));
    const Var index =
        b.op("reshape", {{"x", b.op("add", {{"x", row}, {"y", last}}, i32(column))}, {"shape", b.ints({-1})}}, i32({rows}));
    const Var values = b.constantInts(table, {static_cast<std::int64_t>(table.size())});
    return b.op("gather", {{"x", values}, {"indices", index}, {"axis", b.integer(0)}}, i32({rows}));
}

// The logit is 0 at the token and falls by 1 per id, so the argmax is unique: token 3 of 5 gives
// -3, -2, -1, 0, -1.
void distanceLogits(ModelBuilder& b, const Var& token, std::int64_t rows, int count, bool half) {
    const std::vector<std::int64_t> shape{1, rows, 1, count};
    const Var tokenValue = b.op(
        "reshape", {{"x", b.op("cast", {{"x", token}, {"dtype", b.string("fp32")}}, f32({rows}))}, {"shape", b.ints({1, -1, 1, 1})}},
        f32({1, rows, 1, 1}));
    std::vector<float> ids(static_cast<std::size_t>(count));
    for (int id = 0; id < count; ++id) ids[static_cast<std::size_t>(id)] = static_cast<float>(id);
    const Var distance =
        b.op("abs", {{"x", b.op("sub", {{"x", b.constant(ids, {1, 1, 1, count})}, {"y", tokenValue}}, f32(shape))}}, f32(shape));
    if (!half) {
        b.output(b.op("mul", {{"x", distance}, {"y", b.scalar(-1.0f)}}, f32(shape), "logits"));
        return;
    }
    const Var negative = b.op("mul", {{"x", distance}, {"y", b.scalar(-1.0f)}}, f32(shape));
    // Converting last keeps the arithmetic in float32. Float16 holds whole numbers exactly up to
    // 2048, so neighbouring ids stay distinct for distances within that range.
    b.output(b.op("cast", {{"x", negative}, {"dtype", b.string("fp16")}}, {ScalarType::fp16, shape}, "logits"));
}

DecoderInputs decoderInputs(ModelBuilder& b, const std::vector<std::int64_t>& state) {
    using tolvek::ml::MLMultiArrayDataType;
    return {b.input("token", MLMultiArrayDataType::int32, {1, 1}), b.input("token_length", MLMultiArrayDataType::int32, {1}),
            b.input("h_in", MLMultiArrayDataType::float32, state), b.input("c_in", MLMultiArrayDataType::float32, state)};
}

// Multiplying by the length makes it visible in the result: a length of 1 passes the token on, 0
// turns it into token 0.
Var fedToken(ModelBuilder& b, const DecoderInputs& in) {
    const Var token = b.op("cast", {{"x", in.token}, {"dtype", b.string("fp32")}}, f32({1, 1}));
    const Var count = b.op("cast", {{"x", in.tokenLength}, {"dtype", b.string("fp32")}}, f32({1}));
    return b.op("reshape", {{"x", b.op("mul", {{"x", token}, {"y", count}}, f32({1, 1}))}, {"shape", b.ints({1, 1, 1})}},
                f32({1, 1, 1}));
}

void writeTokenEchoDecoder(const std::filesystem::path& bundle, int layers, int hidden) {
    ModelBuilder b;
    const std::vector<std::int64_t> state{layers, 1, hidden};
    const DecoderInputs in = decoderInputs(b, state);
    const Var fed = fedToken(b, in);
    // One value plus hidden - 1 zeros fills the decoder width.
    b.output(b.op("pad", {{"x", fed}, {"pad", b.ints({0, hidden - 1, 0, 0})}}, f32({1, hidden, 1}), "decoder_out"));
    recurrentOutputs(b, state, fed, in.h, in.c);
    b.write(bundle);
}

void recurrentOutputs(ModelBuilder& b, const std::vector<std::int64_t>& state, const Var& token, const Var& h, const Var& c) {
    // Multiplying by 0 keeps "h_in" in the graph and supplies the full state shape, over which the
    // token then broadcasts.
    const Var zeroed = b.op("mul", {{"x", h}, {"y", b.scalar(0.0f)}}, f32(state));
    b.output(b.op("add", {{"x", zeroed}, {"y", token}}, f32(state), "h_out"));
    b.output(b.op("add", {{"x", c}, {"y", b.scalar(1.0f)}}, f32(state), "c_out"));
}

} // namespace kelvane::oracle_parts
