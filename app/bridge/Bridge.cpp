#include "app/bridge/Bridge.h"

#include "app/capabilities/Refusals.h"

#include <cstdint>
#include <optional>

namespace tolvek::app {

using nlohmann::json;

namespace {

// Compares without an early exit, so the time taken tells nothing about the key.
bool sameKey(const std::string& a, const std::string& b) {
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return difference == 0;
}

std::optional<uint16_t> escapedUnit(const std::string& text, size_t backslash) {
    if (backslash + 6 > text.size() || text[backslash + 1] != 'u') return std::nullopt;
    uint16_t unit = 0;
    for (size_t i = backslash + 2; i < backslash + 6; ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return std::nullopt;
        unit = static_cast<uint16_t>(unit * 16 + digit);
    }
    return unit;
}

bool isHighSurrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A page's string may hold half of a surrogate pair (a text cut between the two), which
// JSON.stringify writes as a lone \u escape and the JSON reader refuses: the whole call would be
// refused, the file or row it writes lost. Like any other text from outside that is not Unicode,
// the half becomes U+FFFD. Nothing when the message holds none.
std::optional<std::string> withLoneSurrogatesReplaced(const std::string& message) {
    std::string out;
    size_t copied = 0;
    for (size_t i = 0; i < message.size(); ++i) {
        if (message[i] != '\\') continue;
        std::optional<uint16_t> unit = escapedUnit(message, i);
        if (!unit) {
            ++i; // the escaped character, a backslash among them
            continue;
        }
        if (isHighSurrogate(*unit)) {
            std::optional<uint16_t> next = escapedUnit(message, i + 6);
            if (next && isLowSurrogate(*next)) {
                i += 11;
                continue;
            }
        }
        if (isHighSurrogate(*unit) || isLowSurrogate(*unit)) {
            out.append(message, copied, i - copied).append("\\ufffd");
            copied = i + 6;
        }
        i += 5;
    }
    if (copied == 0) return std::nullopt;
    return out.append(message, copied);
}

} // namespace

Bridge::Bridge(std::string key, const CapabilityChecker& checker, const CommandRegistry& commands)
    : key_(std::move(key)), checker_(checker), commands_(commands) {}

bool Bridge::isOwnUri(const std::string& uri) {
    std::string prefix = std::string(origin) + "/";
    return uri.compare(0, prefix.size(), prefix) == 0;
}

void Bridge::handle(const std::string& window, const std::string& pageUri, const std::string& message, const CallReply& reply) const {
    if (!isOwnUri(pageUri)) return reply.reject(std::string(Refusals::foreignOrigin));
    std::optional<std::string> repaired = withLoneSurrogatesReplaced(message);
    json call = json::parse(repaired ? *repaired : message, nullptr, false);
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string())
        return reply.reject(std::string(Refusals::malformedCall));
    auto key = call.find("key");
    if (key == call.end() || !key->is_string() || !sameKey(key->get_ref<const std::string&>(), key_))
        return reply.reject(std::string(Refusals::wrongKey));

    Call checked;
    checked.window = window;
    checked.command = call["cmd"].get<std::string>();
    checked.args = call.value("args", json::object());
    if (!checked.args.is_object()) return reply.reject(Refusals::invalidArgument("args", checked.command, "expected an object"));

    CheckResult verdict = checker_.check(window, checked.command, checked.args);
    if (!verdict.allowed()) return reply.reject(*verdict.refusal);
    const CommandHandler* handler = commands_.find(checked.command);
    if (!handler) return reply.reject(Refusals::notFound(checked.command));
    checked.resolved = std::move(verdict.resolved);
    try {
        (*handler)(checked, reply);
    } catch (const std::exception& error) {
        reply.reject(error.what());
    }
}

} // namespace tolvek::app
