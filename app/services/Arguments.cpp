/*
 * Turns a call's JSON arguments into C++ values for the command handlers. Each typed reader looks
 * the name up in call.args, tests the JSON type before converting, and leaves through invalid() on
 * a mismatch, so a handler never sees a half-read value. Two readers differ: value() hands back
 * raw JSON without a type test, and checkedPath() reads call.resolved instead of call.args.
 */
#include "app/services/Arguments.h"

#include "app/capabilities/Refusals.h"

#include <stdexcept>

namespace tolvek::app::Arguments {

namespace {
[[noreturn]] void invalid(const Call& call, const std::string& name, const char* reason) {
    throw std::invalid_argument(Refusals::invalidArgument(name, call.command, reason));
}
} // namespace

std::string string(const Call& call, const std::string& name) {
    auto it = call.args.find(name);
    if (it == call.args.end()) invalid(call, name, "missing");
    if (!it->is_string()) invalid(call, name, "expected a string");
    return it->get<std::string>();
}

std::optional<std::string> optionalString(const Call& call, const std::string& name) {
    auto it = call.args.find(name);
    // An explicit null counts as absent here, whereas string() refuses it as a wrong type.
    if (it == call.args.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) invalid(call, name, "expected a string");
    return it->get<std::string>();
}

uint64_t unsignedInteger(const Call& call, const std::string& name) {
    auto it = call.args.find(name);
    if (it == call.args.end()) invalid(call, name, "missing");
    // A parsed 7 passes; -1 and 7.0 are refused, since JSON keeps them as signed and
    // floating-point numbers.
    if (!it->is_number_unsigned()) invalid(call, name, "expected a whole number");
    return it->get<uint64_t>();
}

int64_t integer(const Call& call, const std::string& name, std::optional<int64_t> fallback) {
    auto it = call.args.find(name);
    // Null or absence yields the fallback only if the caller gave one. Without it, absence is
    // reported as "missing" and null fails the integer test below.
    if ((it == call.args.end() || it->is_null()) && fallback) return *fallback;
    if (it == call.args.end()) invalid(call, name, "missing");
    if (!it->is_number_integer()) invalid(call, name, "expected a whole number");
    return it->get<int64_t>();
}

std::optional<double> optionalNumber(const Call& call, const std::string& name) {
    auto it = call.args.find(name);
    if (it == call.args.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) invalid(call, name, "expected a number");
    return it->get<double>();
}

bool flag(const Call& call, const std::string& name, bool fallback) {
    auto it = call.args.find(name);
    if (it == call.args.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) invalid(call, name, "expected true or false");
    return it->get<bool>();
}

std::vector<std::string> stringList(const Call& call, const std::string& name) {
    auto it = call.args.find(name);
    if (it == call.args.end()) invalid(call, name, "missing");
    bool strings = it->is_array();
    // Anything but an array is swapped for an empty one, so an object's values are not walked as
    // if they were items. An empty list passes; ["a", 1] does not.
    for (const nlohmann::json& item : strings ? *it : nlohmann::json::array()) strings = strings && item.is_string();
    if (!strings) invalid(call, name, "expected a list of strings");
    return it->get<std::vector<std::string>>();
}

std::string bytes(const Call& call, const std::string& name) {
    auto it = call.args.find(name);
    if (it == call.args.end()) invalid(call, name, "missing");
    if (!it->is_array()) invalid(call, name, "expected a list of byte values");
    std::string out;
    out.reserve(it->size());
    for (const nlohmann::json& item : *it) {
        // The range test comes before the cast, which would otherwise fold 256 to 0. [72, 105]
        // becomes "Hi".
        if (!item.is_number_unsigned() || item.get<uint64_t>() > 255) invalid(call, name, "expected a list of byte values");
        out += static_cast<char>(item.get<uint64_t>());
    }
    return out;
}

const nlohmann::json& value(const Call& call, const std::string& name) {
    // Static, because the function returns a reference that must outlive it. For a present
    // argument the reference points into the call and lasts only as long as that does.
    static const nlohmann::json null;
    auto it = call.args.find(name);
    return it == call.args.end() ? null : *it;
}

// Throws when no path was resolved under this name, so an unresolved argument is never used in its
// raw form.
std::string checkedPath(const Call& call, const std::string& name) { return call.resolved.at("paths").at(name).get<std::string>(); }

} // namespace tolvek::app::Arguments
