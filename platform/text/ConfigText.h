#pragma once

#include "platform/text/FloatText.h"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tolvek::text {

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
} // namespace detail

// The text of one setting in a configuration's description: integers in decimal, floating
// values as swiftText gives them, true/false, an enumeration as its raw value, strings as
// they are, an absent value as "none" and a list as "[a, b]".
template <class T>
std::string settingText(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_enum_v<T>) {
        return std::to_string(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        return swiftText(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (detail::IsOptional<T>::value) {
        return value ? settingText(*value) : std::string("none");
    } else {
        static_assert(detail::IsVector<T>::value, "no text for this kind of setting");
        std::string text = "[";
        for (const auto& element : value) {
            if (text.size() > 1) text += ", ";
            text += settingText(element);
        }
        return text + "]";
    }
}

// "Name(first=1, second=true)": the one line a configuration describes itself with in logs.
class ConfigText {
public:
    explicit ConfigText(std::string_view typeName);

    template <class T>
    ConfigText& field(std::string_view name, const T& value) {
        return text(name, settingText(value));
    }
    // A setting whose text the caller made ("standard", "3 entries", ...).
    ConfigText& text(std::string_view name, std::string_view valueText);
    // A callback or other optional part: "set" or "none".
    ConfigText& presence(std::string_view name, bool isSet) { return text(name, isSet ? "set" : "none"); }

    std::string str() const { return text_ + ")"; }

private:
    std::string text_;
    bool first_ = true;
};

// "<field> must be <rule>, got <value>": the message of a configuration check that failed.
template <class T>
std::string ruleText(std::string_view field, std::string_view rule, const T& value) {
    return std::string(field) + " must be " + std::string(rule) + ", got " + settingText(value);
}

} // namespace tolvek::text
