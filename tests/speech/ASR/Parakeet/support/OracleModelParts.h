#pragma once

// Building blocks the streaming oracle model sets share.
#include "tools/modelgen/ModelBuilder.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::oracle_parts {

using tolvek::modelgen::f32;
using tolvek::modelgen::i32;

// Writes `text` to `path` as it is; throws std::runtime_error when it cannot.
void writeText(const std::filesystem::path& path, const std::string& text);

// Element 0 of a [1, N, 1] float array as an int32 [1, 1, 1].
tolvek::modelgen::Var firstAsInt(tolvek::modelgen::ModelBuilder& b, const tolvek::modelgen::Var& step);

// table[code * stride + last] as an int32 [rows], `code` being int32 [1, rows, 1] and
// `last` int32 [1, 1, 1]; rows -1 for a flexible count.
tolvek::modelgen::Var tableEntry(tolvek::modelgen::ModelBuilder& b, const std::vector<std::int32_t>& table, int stride,
                                 const tolvek::modelgen::Var& code, const tolvek::modelgen::Var& last, std::int64_t rows = 1);

// "logits" [1, rows, 1, count] = -|id - token[r]| for id 0 ... count - 1, largest at each
// row's token; `token` is int32 [rows] (rows -1 for a flexible count). float16 when `half`.
void distanceLogits(tolvek::modelgen::ModelBuilder& b, const tolvek::modelgen::Var& token, std::int64_t rows, int count,
                    bool half = false);

// The prediction network's inputs: "token" [1, 1] int32, "token_length" [1] int32, "h_in"
// and "c_in" float32 of the `state` shape.
struct DecoderInputs {
    tolvek::modelgen::Var token, tokenLength, h, c;
};
DecoderInputs decoderInputs(tolvek::modelgen::ModelBuilder& b, const std::vector<std::int64_t>& state);
// The fed token ("token" x "token_length") as float32 [1, 1, 1].
tolvek::modelgen::Var fedToken(tolvek::modelgen::ModelBuilder& b, const DecoderInputs& in);

// A prediction network that echoes its input: "decoder_out" [1, hidden, 1] holds the fed
// token in element 0 (zeros elsewhere), "h_out" the token everywhere, "c_out" = c_in + 1.
void writeTokenEchoDecoder(const std::filesystem::path& bundle, int layers, int hidden);

// "h_out" = the fed token everywhere, "c_out" = c_in + 1, both of the `state` shape.
void recurrentOutputs(tolvek::modelgen::ModelBuilder& b, const std::vector<std::int64_t>& state, const tolvek::modelgen::Var& token,
                      const tolvek::modelgen::Var& h, const tolvek::modelgen::Var& c);

} // namespace kelvane::oracle_parts
