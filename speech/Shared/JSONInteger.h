#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace kelvane {

// The integer a JSON number stands for, as the model files' readers take it: "56", and
// also "56.0", "5.6e1" and "-0.0", which Python's json module writes for a whole number
// held as a float (a sample rate or a shape computed in floating point). A fraction
// ("56.5"), a number beyond the signed 64-bit range and any other kind of value give
// nothing: never a rounded or cut integer.
std::optional<std::int64_t> jsonInteger(const nlohmann::json& value);
// The same for a document read with its key order kept.
std::optional<std::int64_t> jsonInteger(const nlohmann::ordered_json& value);

// Only a number written as an integer ("56", not "56.0"), within the signed 64-bit range: for
// files whose writers never write an integer another way (tokenizer ids).
std::optional<std::int64_t> jsonWrittenInteger(const nlohmann::json& value);

// The same, limited to the 32-bit ids a network takes.
std::optional<std::int32_t> jsonInteger32(const nlohmann::json& value);

} // namespace kelvane
