#include "engine/Process/EmbeddingRequest.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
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

} // namespace

EmbeddingRequest EmbeddingRequest::decode(const std::string& text) {
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error&) {
        throw std::runtime_error("The embedding request is not valid JSON.");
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
        const auto& id = member(item, "segment_id", path);
        if (id.is_number_unsigned() && id.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            fail(path + ".segment_id", "expected a 64-bit integer");
        } else if (id.is_number_integer()) {
            span.segmentId = id.get<std::int64_t>();
        } else if (id.is_number_float() && std::nearbyint(id.get<double>()) == id.get<double>() &&
                   std::fabs(id.get<double>()) < 9.2e18) {
            span.segmentId = static_cast<std::int64_t>(id.get<double>());
        } else {
            fail(path + ".segment_id", "expected a 64-bit integer");
        }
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
