/*
 * Reads JSON numbers as exact integers, giving nothing where a conversion would change the value.
 * Floats are checked in jsonInteger(), integers go to jsonWrittenInteger(), and the ordered and
 * 32-bit forms build on these.
 */
#include "speech/Shared/JSONInteger.h"

#include <cmath>
#include <limits>

namespace kelvane {

std::optional<std::int64_t> jsonWrittenInteger(const nlohmann::json& value) {
    // Tested first because is_number_integer() is also true for unsigned values, and those above
    // the signed maximum would wrap.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> jsonInteger(const nlohmann::json& value) {
    if (!value.is_number_float()) return jsonWrittenInteger(value);
    const double real = value.get<double>();
    // 56.0 equals its truncation and passes; 56.5 does not.
    if (!std::isfinite(real) || std::trunc(real) != real) return std::nullopt;
    // -2^63 is the lowest double in range; 2^63 the first past it.
    if (real < -9223372036854775808.0 || real >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(real);
}

// Rewraps the number in its own kind, so large unsigned values still meet the range check.
std::optional<std::int64_t> jsonInteger(const nlohmann::ordered_json& value) {
    if (value.is_number_float()) return jsonInteger(nlohmann::json(value.get<double>()));
    if (value.is_number_unsigned()) return jsonInteger(nlohmann::json(value.get<std::uint64_t>()));
    if (value.is_number_integer()) return jsonInteger(nlohmann::json(value.get<std::int64_t>()));
    return std::nullopt;
}

std::optional<std::int32_t> jsonInteger32(const nlohmann::json& value) {
    // Going through jsonInteger() means 56.0 is accepted here as 56.
    const auto number = jsonInteger(value);
    if (!number || *number < std::numeric_limits<std::int32_t>::min() || *number > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*number);
}

} // namespace kelvane
