#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tolvek::protocol {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
// Keys in ascending byte order: the order every event is written in.
using JsonObject = std::map<std::string, JsonValue>;

// A JSON value as events are written: 32-bit floats keep their own shortest text.
class JsonValue {
public:
    using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, float, std::string, JsonArray, JsonObject>;

    JsonValue() : storage_(nullptr) {}
    JsonValue(std::nullptr_t) : storage_(nullptr) {}
    JsonValue(bool v) : storage_(v) {}
    JsonValue(int v) : storage_(static_cast<std::int64_t>(v)) {}
    JsonValue(long v) : storage_(static_cast<std::int64_t>(v)) {}
    JsonValue(long long v) : storage_(static_cast<std::int64_t>(v)) {}
    JsonValue(unsigned v) : storage_(static_cast<std::uint64_t>(v)) {}
    JsonValue(unsigned long v) : storage_(static_cast<std::uint64_t>(v)) {}
    JsonValue(unsigned long long v) : storage_(static_cast<std::uint64_t>(v)) {}
    JsonValue(double v) : storage_(v) {}
    JsonValue(float v) : storage_(v) {}
    JsonValue(std::string v) : storage_(std::move(v)) {}
    JsonValue(const char* v) : storage_(std::string(v)) {}
    JsonValue(JsonArray v) : storage_(std::move(v)) {}
    JsonValue(JsonObject v) : storage_(std::move(v)) {}

    const Storage& storage() const { return storage_; }

private:
    Storage storage_;
};

struct JsonEncodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Compact JSON text: no whitespace, "/" unescaped, only the escapes JSON requires, text
// that is not valid UTF-8 repaired with U+FFFD. A NaN or infinite number fails the whole
// value with JsonEncodingError.
std::string writeJson(const JsonValue& value);

} // namespace tolvek::protocol
