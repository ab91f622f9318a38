#pragma once

#include "engine/Protocol/JsonValue.h"

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tolvek::protocol {

class EventEncoder;

// A record that writes its own fields.
template <class T>
concept EncodableRecord = requires(const T& value, EventEncoder& encoder) {
    value.encode(encoder);
};

// An enumeration written as its raw value: found through `rawValue(e)` by argument lookup.
template <class T>
concept RawValueEnum = std::is_enum_v<T> && requires(T e) {
    { rawValue(e) } -> std::convertible_to<std::string_view>;
};

// Collects one record's fields under their snake_case keys.
class EventEncoder {
public:
    // Writes a field under its declared (camelCase) name. An empty optional is left out.
    template <class T>
    void field(std::string_view name, const T& value) {
        if constexpr (isOptional<T>::value) {
            if (value) object_[snakeCase(name)] = toJson(*value);
        } else {
            object_[snakeCase(name)] = toJson(value);
        }
    }
    // Writes an explicit null (the one field that is never left out).
    void nullField(std::string_view name) { object_[snakeCase(name)] = nullptr; }
    // Writes a key exactly as given, without the snake_case rule.
    void rawField(std::string key, JsonValue value) { object_[std::move(key)] = std::move(value); }

    JsonObject take() { return std::move(object_); }

    // The key rule: words end before an upper-case letter that follows a lower-case letter
    // or a digit; a run of capitals is one word, except that its last capital starts the
    // next word when a lower-case letter follows; words are lower-cased and joined by "_".
    static std::string snakeCase(std::string_view key);

    template <class T>
    static JsonValue toJson(const T& value);

private:
    template <class T>
    struct isOptional : std::false_type {};
    template <class T>
    struct isOptional<std::optional<T>> : std::true_type {};
    template <class T>
    struct isVector : std::false_type {};
    template <class T, class A>
    struct isVector<std::vector<T, A>> : std::true_type {};

    JsonObject object_;
};

template <class T>
JsonValue EventEncoder::toJson(const T& value) {
    if constexpr (std::is_same_v<T, JsonValue>) {
        return value;
    } else if constexpr (EncodableRecord<T>) {
        EventEncoder nested;
        value.encode(nested);
        return JsonValue(nested.take());
    } else if constexpr (RawValueEnum<T>) {
        return JsonValue(std::string(rawValue(value)));
    } else if constexpr (std::is_same_v<T, bool>) {
        return JsonValue(value);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return JsonValue(static_cast<long long>(value));
    } else if constexpr (std::is_integral_v<T>) {
        return JsonValue(static_cast<unsigned long long>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        return JsonValue(value);
    } else if constexpr (std::is_convertible_v<T, std::string_view>) {
        return JsonValue(std::string(std::string_view(value)));
    } else if constexpr (isVector<T>::value) {
        JsonArray array;
        array.reserve(value.size());
        for (const auto& item : value) array.push_back(toJson(item));
        return JsonValue(std::move(array));
    } else if constexpr (isOptional<T>::value) {
        return value ? toJson(*value) : JsonValue(nullptr);
    } else {
        static_assert(sizeof(T) == 0, "type cannot be written as an event field");
    }
}

// Builds a record's JSON object.
template <class T>
JsonObject encodeRecord(const T& value) {
    EventEncoder encoder;
    value.encode(encoder);
    return encoder.take();
}

namespace EventCoding {
// The record's line without its line end. Throws JsonEncodingError when a number is not
// finite.
template <class T>
std::string line(const T& value) {
    return writeJson(JsonValue(encodeRecord(value)));
}
} // namespace EventCoding

} // namespace tolvek::protocol
