/*
 * Turns one line of JSON into a checked request or throws a failure that is not fatal. The id is
 * checked first, on the raw object, so that later failures can name the command they answer.
 * Decoding then checks the types of the fields, and a last step applies the rules of the
 * particular op.
 */
#include "engine/Playback/PlaybackRequest.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>

namespace tolvek::engine {

namespace {

using Json = nlohmann::json;

constexpr double largestId = 9007199254740991.0; // 2^53 - 1: every id a double holds exactly

[[noreturn]] void reject(std::optional<std::int64_t> id, const std::string& message) {
    throw PlaybackFailure(playbackError(id, "protocol", message, false));
}

// Thrown inside decoding; turned into the op's message by the caller.
struct DecodingFailed {};

bool isNumber(const Json& v) { return v.is_number(); } // booleans are a type of their own here

// "from_s" -> "fromS": every underscore dropped, the letter after it capitalised.
std::string fieldName(const std::string& key) {
    // Underscores in a row act as one, and a character other than a to z after one is kept as it
    // is: "from__s" gives "fromS" and "a_1" gives "a1".
    std::string name;
    bool capitalise = false;
    for (char c : key) {
        if (c == '_') {
            capitalise = true;
            continue;
        }
        name += capitalise && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        capitalise = false;
    }
    return name;
}

// The object's values under their field names. Keys are visited in byte order, so a key
// already spelled as the field ("fromS") wins over its snake_case twin ("from_s").
std::map<std::string, const Json*> fields(const Json& object) {
    // The map holds pointers into `object`, which must outlive it.
    std::map<std::string, const Json*> out;
    for (const auto& [key, value] : object.items()) out.emplace(fieldName(key), &value);
    return out;
}

// A null value counts the same as a missing key. Since fields has already chosen between twins, a
// null "fromS" also hides a number under "from_s".
const Json* present(const std::map<std::string, const Json*>& f, const std::string& name) {
    auto it = f.find(name);
    return it == f.end() || it->second->is_null() ? nullptr : it->second;
}

// Missing is allowed here and gives nothing, but a value of another type fails the whole decoding.
std::optional<double> optionalDouble(const std::map<std::string, const Json*>& f, const std::string& name) {
    const Json* v = present(f, name);
    if (!v) return std::nullopt;
    if (!isNumber(*v)) throw DecodingFailed{};
    return v->get<double>();
}

std::optional<bool> optionalBool(const std::map<std::string, const Json*>& f, const std::string& name) {
    const Json* v = present(f, name);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) throw DecodingFailed{};
    return v->get<bool>();
}

double requiredDouble(const std::map<std::string, const Json*>& f, const std::string& name) {
    auto value = optionalDouble(f, name);
    if (!value) throw DecodingFailed{};
    return *value;
}

// Checks types, not ranges. A known field of the wrong type fails the request even when its op
// makes no use of that field.
PlaybackRequest decode(const Json& object, std::int64_t id) {
    const auto f = fields(object);
    PlaybackRequest request;
    // The id was checked on the raw object already; it always decodes to the same value.
    request.id = id;
    const Json* op = present(f, "op");
    if (!op || !op->is_string()) throw DecodingFailed{};
    request.op = op->get<std::string>();
    request.s = optionalDouble(f, "s");
    request.play = optionalBool(f, "play");
    request.fromS = optionalDouble(f, "fromS");
    request.untilS = optionalDouble(f, "untilS");
    request.r = optionalDouble(f, "r");
    request.on = optionalBool(f, "on");
    if (const Json* track = present(f, "track")) {
        if (!track->is_string()) throw DecodingFailed{};
        const auto& text = track->get_ref<const std::string&>();
        if (text == "mic") request.track = PlaybackTrack::mic;
        else if (text == "system") request.track = PlaybackTrack::system;
        else throw DecodingFailed{};
    }
    if (const Json* windows = present(f, "windows")) {
        if (!windows->is_array()) throw DecodingFailed{};
        std::vector<PlaybackWindow> list;
        for (const Json& element : *windows) {
            if (!element.is_object()) throw DecodingFailed{};
            const auto w = fields(element);
            // Unlike the top-level numbers, both bounds of a window have to be there.
            list.push_back(PlaybackWindow{requiredDouble(w, "start"), requiredDouble(w, "end")});
        }
        request.windows = std::move(list);
    }
    return request;
}

bool finite(const std::optional<double>& v) { return v && std::isfinite(*v); }

// Decides whether the op has what it needs and its values are in range. An unknown op ends at the
// last line and is refused.
bool followsRule(const PlaybackRequest& r, const Json& raw) {
    const std::string& op = r.op;
    if (op == "play" || op == "pause" || op == "quit") return true;
    if (op == "seek") return finite(r.s) && r.play.has_value();
    if (op == "preview") return finite(r.fromS) && finite(r.untilS);
    if (op == "rate") {
        if (!finite(r.r) || *r.r < 0.5 || *r.r > 3.0) return false;
        const double tenths = *r.r * 10.0;
        // Rates go in steps of a tenth, with a little room for binary rounding: 1.3 passes, while
        // 1.25 gives 12.5, which is half a step off.
        return std::fabs(tenths - std::round(tenths)) < 1e-8;
    }
    if (op == "mute") return r.track.has_value() && r.on.has_value();
    if (op == "gate") {
        // The one op whose field may be null: the key itself must be there.
        if (!raw.contains("windows")) return false;
        // An explicit null switches the gate off. An empty list passes the loop below and is a
        // gate without openings.
        if (!r.windows) return true;
        for (const auto& w : *r.windows) {
            // The negated comparison refuses windows of no length as well as reversed ones.
            if (!std::isfinite(w.start) || !std::isfinite(w.end) || w.start < 0 || !(w.start < w.end)) return false;
        }
        return true;
    }
    return false;
}

} // namespace

PlaybackRequest PlaybackRequest::parse(const std::string& line) {
    // With exceptions off, a syntax error comes back as a discarded value.
    Json raw = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (raw.is_discarded() || !raw.is_object()) reject(std::nullopt, "Malformed command");

    const auto idIt = raw.find("id");
    std::int64_t id = 0;
    bool validId = false;
    if (idIt != raw.end() && idIt->is_number()) {
        // The library keeps whole numbers without a sign as unsigned, negative ones as signed and
        // those with a point or exponent as floating, so each kind has its own check.
        if (idIt->is_number_unsigned()) {
            auto v = idIt->get<std::uint64_t>();
            validId = v > 0 && v <= static_cast<std::uint64_t>(largestId);
            id = static_cast<std::int64_t>(v);
        } else if (idIt->is_number_integer()) {
            auto v = idIt->get<std::int64_t>();
            validId = v > 0 && v <= static_cast<std::int64_t>(largestId);
            id = v;
        } else {
            double v = idIt->get<double>();
            // 7.0 is accepted as 7 and 7.5 is refused. The range is checked before the conversion,
            // which is undefined for a double that does not fit.
            validId = std::isfinite(v) && v == std::round(v) && v > 0 && v <= largestId;
            if (validId) id = static_cast<std::int64_t>(v);
        }
    }
    if (!validId) reject(std::nullopt, "Expected a positive integer id");

    const auto opIt = raw.find("op");
    // Prepared from the raw object, because a failed decoding leaves no request to take the op
    // from. A bad seek gives "Invalid seek command".
    const std::string message =
        opIt != raw.end() && opIt->is_string() ? "Invalid " + opIt->get<std::string>() + " command" : "Malformed command";

    PlaybackRequest request;
    try {
        request = decode(raw, id);
    } catch (const DecodingFailed&) {
        reject(id, message);
    }
    if (request.id != id) reject(id, "Invalid id");
    if (!followsRule(request, raw)) reject(id, message);
    return request;
}

} // namespace tolvek::engine
