#pragma once

// Building blocks the streaming oracle model sets share.
#include "tools/modelgen/ModelBuilder.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::oracle_parts {

tolvek::modelgen::OutType f32(std::vector<std::int64_t> shape);
tolvek::modelgen::OutType i32(std::vector<std::int64_t> shape);

// Writes `text` to `path` as it is; throws std::runtime_error when it cannot.
void writeText(const std::filesystem::path& path, const std::string& text);

// Element 0 of a [1, N, 1] float array as an int32 [1, 1, 1].
tolvek::modelgen::Var firstAsInt(tolvek::modelgen::ModelBuilder& b, const tolvek::modelgen::Var& step);

// table[code * stride + last] as an int32 [1], `code` and `last` being int32 [1, 1, 1].
tolvek::modelgen::Var tableEntry(tolvek::modelgen::ModelBuilder& b, const std::vector<std::int32_t>& table, int stride,
                                 const tolvek::modelgen::Var& code, const tolvek::modelgen::Var& last);

// "h_out" = the fed token everywhere, "c_out" = c_in + 1, both of the `state` shape.
void recurrentOutputs(tolvek::modelgen::ModelBuilder& b, const std::vector<std::int64_t>& state, const tolvek::modelgen::Var& token,
                      const tolvek::modelgen::Var& h, const tolvek::modelgen::Var& c);

} // namespace kelvane::oracle_parts
