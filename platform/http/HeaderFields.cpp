/*
 * Stores header fields as an ordered list of pairs and judges from them whether a response body
 * can be used. Lookups scan the list from the front, so the earliest of several equal names wins.
 * The free functions read the list instead of asking for one value, because repeated fields matter
 * to them.
 */
#include "platform/http/HeaderFields.h"

#include "platform/text/AsciiText.h"

#include <algorithm>
#include <functional>

namespace tolvek::http {

bool HeaderFields::namesEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::string> HeaderFields::value(std::string_view name) const {
    for (const auto& [fieldName, fieldValue] : fields_) {
        if (namesEqual(fieldName, name)) return fieldValue;
    }
    return std::nullopt;
}

void HeaderFields::set(std::string_view name, std::string value) {
    remove(name);
    // The new field goes to the end, whatever place the removed ones had.
    fields_.emplace_back(std::string(name), std::move(value));
}

void HeaderFields::continueLast(std::string_view text) {
    if (fields_.empty() || text.empty()) return;
    std::string& value = fields_.back().second;
    if (!value.empty()) value += ' ';
    value += text;
}

void HeaderFields::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& field) { return namesEqual(field.first, name); });
}

std::vector<std::string_view> contentLengths(const HeaderFields& headers) {
    std::vector<std::string_view> lengths;
    for (const auto& [name, value] : headers.fields()) {
        if (!HeaderFields::namesEqual(name, "Content-Length")) continue;
        std::string_view rest = value;
        while (true) {
            const auto comma = rest.find(',');
            // For "300, 301" this takes "300", then "301"; without a comma the substring runs to
            // the end. The results are views, so the headers must outlive them.
            lengths.push_back(text::trimmed(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return lengths;
}

bool hasConflictingContentLengths(const HeaderFields& headers) {
    const auto lengths = contentLengths(headers);
    // If no neighbours differ, all entries are equal, so comparing pairs is enough. The comparison
    // is textual: "300" and "0300" conflict.
    return std::adjacent_find(lengths.begin(), lengths.end(), std::not_equal_to<>()) != lengths.end();
}

std::optional<std::string> unaskedContentCoding(const HeaderFields& headers, bool acceptsCodings) {
    if (acceptsCodings) return std::nullopt;
    for (const auto& [name, value] : headers.fields()) {
        if (!HeaderFields::namesEqual(name, "Content-Encoding")) continue;
        const std::string_view coding = text::trimmed(value);
        // Empty and "identity" values are passed over, and the search goes on to later fields of
        // the same name.
        if (!coding.empty() && !HeaderFields::namesEqual(coding, "identity")) return std::string(coding);
    }
    return std::nullopt;
}

} // namespace tolvek::http
