#include "engine/Process/EmbeddingRequest.h"

#include "speech/Shared/JSONInteger.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace tolvek::engine {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw std::runtime_error("Could not decode embedding request at " + (path.empty() ? std::string("top level") : path) + ": " +
                             what);
}

const nlohmann::json& member(const nlohmann::json& object, const char* key, const std::string& path) {
    auto it = object.find(key);
    if (it == object.end()) fail(path, std::string("no value for key \"") + key + "\"");
    return *it;
}

// The id as written. Digits alone are read exactly over the signed 64-bit range. A number
// with a fraction part or an exponent ("12.0", "1.2e1": Python's way with an id held as a
// float) is read as a double, which holds every integer only below 2^53: past that, ids that
// differ as written read as one, so none of them is taken, and neither is a fraction.
std::optional<std::int64_t> segmentId(const nlohmann::json& value) {
    if (!value.is_number_float()) return kelvane::jsonWrittenInteger(value);
    const double number = value.get<double>();
    constexpr double exactBelow = 9007199254740992.0; // 2^53
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) >= exactBelow) return std::nullopt;
    return static_cast<std::int64_t>(number);
}

bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// What is wrong with the request's text, short enough for one error line. The reader's own
// words name the fault; the token it was reading is left out, since it may be megabytes long.
std::string syntaxProblem(const std::string& text, const nlohmann::json::parse_error& e) {
    if (isBlank(text)) return "the request line is blank";
    // Windows PowerShell's redirection writes UTF-16: a byte order mark, or a NUL after
    // every ASCII character.
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") || (text.size() > 1 && (text[0] == '\0' || text[1] == '\0')))
        return "the request is UTF-16 text; write it as UTF-8";
    // The request is the first line only: a value spread over lines (pretty-printed by jq or
    // Python's indent) ends at its first line break.
    if (e.byte > text.size() && text.back() == '\n') return "the line ends inside the JSON value; write the request on one line";
    std::string reason = e.what();
    const auto start = reason.find("syntax error");
    if (start != std::string::npos) reason.erase(0, start);
    const auto lastRead = reason.find("; last read:");
    if (lastRead != std::string::npos) reason.erase(lastRead);
    return reason + " at byte " + std::to_string(e.byte);
}

} // namespace

EmbeddingRequest EmbeddingRequest::decode(const std::string& text) {
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw std::runtime_error("The embedding request is not valid JSON: " + syntaxProblem(text, e));
    } catch (const nlohmann::json::out_of_range&) {
        // JSON's grammar takes 1e999; a double does not.
        fail("", "a number is out of range");
    }
    if (!root.is_object()) fail("", "expected an object");
    const auto& segments = member(root, "segments", "");
    if (!segments.is_array()) fail("segments", "expected an array");
    EmbeddingRequest request;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        std::string path = "segments[" + std::to_string(i) + "]";
        const auto& item = segments[i];
        if (!item.is_object()) fail(path, "expected an object");
        EmbeddingSpan span;
        const auto id = segmentId(member(item, "segment_id", path));
        if (!id) fail(path + ".segment_id", "expected a 64-bit integer");
        span.segmentId = *id;
        for (auto [key, target] : {std::pair{"start", &span.start}, std::pair{"end", &span.end}}) {
            const auto& v = member(item, key, path);
            if (!v.is_number()) fail(path + "." + key, "expected a number");
            *target = v.get<double>();
        }
        request.segments.push_back(span);
    }
    return request;
}

} // namespace tolvek::engine
