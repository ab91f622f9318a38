#include "app/bridge/Bridge.h"

#include "app/capabilities/Refusals.h"

namespace tolvek::app {

using nlohmann::json;

namespace {

// Compares without an early exit, so the time taken tells nothing about the key.
bool sameKey(const std::string& a, const std::string& b) {
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return difference == 0;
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
    json call = json::parse(message, nullptr, false);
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
