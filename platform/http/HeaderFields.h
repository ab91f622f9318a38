#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek::http {

// HTTP header fields in arrival order. Names compare without regard to ASCII case.
class HeaderFields {
public:
    // The first field of that name.
    std::optional<std::string> value(std::string_view name) const;
    bool contains(std::string_view name) const { return value(name).has_value(); }
    // Replaces every field of that name by one field.
    void set(std::string_view name, std::string value);
    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    // Continues the last field's value with a folded line (one space between); nothing
    // when there is no field yet.
    void continueLast(std::string_view text);
    void remove(std::string_view name);
    void clear() { fields_.clear(); }

    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

    static bool namesEqual(std::string_view a, std::string_view b);

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// Every length the "Content-Length" fields give ("300" or "300, 300", in one field or
// several), as written.
std::vector<std::string_view> contentLengths(const HeaderFields& headers);

// Lengths that disagree frame the body two ways at once: which bytes are the body is
// anyone's guess, so the response is unusable.
bool hasConflictingContentLengths(const HeaderFields& headers);

// The content coding of a response that asked for none ("identity" only): such a body is
// not the resource's bytes. Nothing when the body is uncoded or the caller chose codings.
std::optional<std::string> unaskedContentCoding(const HeaderFields& headers, bool acceptsCodings);

} // namespace tolvek::http
