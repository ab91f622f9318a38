#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataJson.h"

#include "platform/io/FileInput.h"
#include "speech/ASR/Parakeet/ASRError.h"

#include <cmath>
#include <limits>
#include <system_error>

namespace kelvane::nemotron_metadata {

namespace fs = std::filesystem;

nlohmann::json readObject(const fs::path& file, const std::string& invalidFormatMessage) {
    nlohmann::json json = nlohmann::json::parse(tolvek::io::readWholeFileOrThrow(file, "cannot read"));
    if (!json.is_object()) throw ASRError::processingFailed(invalidFormatMessage);
    return json;
}

std::optional<std::int64_t> integerOf(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 is the first double past the int64 range.
        if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
            number < 9223372036854775808.0)
            return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::optional<std::int64_t> integerAt(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? std::nullopt : integerOf(*found);
}

std::optional<std::vector<std::int64_t>> integersAt(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return std::nullopt;
    std::vector<std::int64_t> values;
    for (const auto& element : *found) {
        const auto value = integerOf(element);
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    return values;
}

std::optional<std::map<std::string, std::int64_t>> integerMapAt(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_object()) return std::nullopt;
    std::map<std::string, std::int64_t> values;
    for (const auto& [name, element] : found->items()) {
        const auto value = integerOf(element);
        if (!value) return std::nullopt;
        values.emplace(name, *value);
    }
    return values;
}

std::optional<std::int64_t> checkedSum(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
    return result;
}

std::optional<std::int64_t> checkedProduct(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
    return result;
}

std::optional<std::int64_t> float32Bytes(const std::vector<std::int64_t>& shape) {
    if (shape.empty()) return std::nullopt;
    std::optional<std::int64_t> bytes = 4;
    for (const std::int64_t dimension : shape) {
        if (dimension < 1) return std::nullopt;
        bytes = checkedProduct(*bytes, dimension);
        if (!bytes) return std::nullopt;
    }
    return bytes;
}

} // namespace kelvane::nemotron_metadata
