/*
 * Serialises a JsonValue tree to text by recursion. writeJson owns the output string and passes it
 * by reference to write, which visits the variant and appends in place, calling itself for the
 * children of arrays and objects. String values and object keys share writeString. An exception
 * from writeNumber unwinds through every level, so the partly built text is dropped and the caller
 * gets no string.
 */
#include "engine/Protocol/JsonValue.h"

#include "platform/text/Utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tolvek::protocol {

namespace {

void writeString(std::string& out, const std::string& raw) {
    std::string s = text::sanitizeUtf8(raw);
    out += '"';
    // Read as unsigned so that UTF-8 bytes from 0x80 up fail the c < 0x20 test and are copied
    // through; where char is signed they would be negative and get escaped.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// Formats in the value's own type: 0.1f gives 0.1, where widening it to double first would give
// 0.10000000149011612.
template <class F>
void writeNumber(std::string& out, F v) {
    if (!std::isfinite(v)) throw JsonEncodingError("it holds a number that is not finite");
    // The shortest digits that read back to the same value, in plain notation for the
    // magnitudes a person reads (100000, 0.25) and with an exponent only beyond them, as
    // JavaScript writes numbers.
    F magnitude = std::fabs(v);
    // Zero is tested separately because it lies below 1e-6 and would otherwise come out as 0e+00.
    // 1e21 itself already takes the exponent form, 1e+21.
    bool plain = magnitude == 0 || (magnitude >= F(1e-6) && magnitude < F(1e21));
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, plain ? std::chars_format::fixed : std::chars_format::scientific);
    out.append(buf, res.ptr);
}

void write(std::string& out, const JsonValue& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
                out += std::to_string(v);
            } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
                writeNumber(out, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                writeString(out, v);
            } else if constexpr (std::is_same_v<T, JsonArray>) {
                out += '[';
                bool first = true;
                for (const auto& item : v) {
                    if (!first) out += ',';
                    first = false;
                    write(out, item);
                }
                out += ']';
            } else {
                out += '{';
                bool first = true;
                for (const auto& [key, item] : v) {
                    if (!first) out += ',';
                    first = false;
                    writeString(out, key);
                    out += ':';
                    write(out, item);
                }
                out += '}';
            }
        },
        value.storage());
}

} // namespace

std::string writeJson(const JsonValue& value) {
    std::string out;
    write(out, value);
    return out;
}

} // namespace tolvek::protocol
