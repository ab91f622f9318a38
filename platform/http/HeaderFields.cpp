#include "platform/http/HeaderFields.h"

#include <algorithm>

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

} // namespace tolvek::http
