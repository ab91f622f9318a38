/*
 * Lets a test call commands as if they were synchronous, although their answers come through
 * callbacks. A call, through the bridge or straight to a handler, passes on a reply that fills a
 * slot under a mutex, while the test turns GLib's main loop until the slot is filled or time is
 * up. The same wait serves child processes, and a log gathers the events sent meanwhile.
 */
#include "ServiceHarness.h"

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvek::app::testing {

using nlohmann::json;

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Does not block in GLib, since a thread or an ending child may fulfil the condition
        // without waking the loop. It sleeps a millisecond only when nothing was dispatched.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

int asBoundUser(const std::function<void(uid_t user)>& handOver, const std::function<int()>& attempt) {
    constexpr uid_t unprivileged = 65534;
    const bool root = ::getuid() == 0;
    // Runs before the fork, while this process still has the rights that the child gives up.
    handOver(root ? unprivileged : ::getuid());
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group.
        if (root && (::setgid(unprivileged) != 0 || ::setuid(unprivileged) != 0)) ::_exit(2);
        ::_exit(attempt());
    }
    int status = 0;
    if (!spinUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; })) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string programPath(const char* name) {
    gchar* found = g_find_program_in_path(name);
    std::string path = found ? found : name;
    g_free(found);
    return path;
}

void EventLog::add(const std::string& window, const std::string& event, const json& payload) {
    std::lock_guard lock(mutex_);
    entries_.push_back({window, event, payload});
}

std::vector<json> EventLog::payloads(const std::string& window, const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const Entry& entry : entries_) {
        if (entry.window == window && entry.event == event) out.push_back(entry.payload);
    }
    return out;
}

std::string EventLog::text(const std::string& window, const std::string& event, const std::string& kind) const {
    std::string out;
    // payloads takes the lock and returns copies. Locking here as well would deadlock, as
    // std::mutex is not recursive.
    for (const json& payload : payloads(window, event)) {
        if (payload.value("kind", "") == kind) out += payload.value("data", "");
    }
    return out;
}

json EventLog::first(const std::string& window, const std::string& event, const std::string& kind) const {
    for (const json& payload : payloads(window, event)) {
        if (payload.value("kind", "") == kind) return payload;
    }
    return nullptr;
}

std::function<void(const std::string&, const std::string&, const json&)> EventLog::sink() {
    // The function holds a pointer to this log, which must outlive whoever sends through it.
    return [this](const std::string& window, const std::string& event, const json& payload) { add(window, event, payload); };
}

ServiceHarness::ServiceHarness() = default;

namespace {

// Owned jointly by the reply and the waiting call, so an answer that comes after the time-out
// still has somewhere to go.
struct Shared {
    std::mutex mutex;
    bool done = false;
    Answer answer;
};

CallReply replyInto(const std::shared_ptr<Shared>& shared) {
    return CallReply([shared](bool ok, const std::string& text) {
        // Covers the flag and the answer together, so the waiter never sees one without the other.
        std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->answer.ok = ok;
        if (ok) shared->answer.value = json::parse(text);
        else shared->answer.text = text;
    });
}

Answer await(const std::shared_ptr<Shared>& shared, std::chrono::milliseconds limit) {
    bool answered = spinUntil(
        [&] {
            // Held only for the look, so that another thread can answer between two turns.
            std::lock_guard lock(shared->mutex);
            return shared->done;
        },
        limit);
    std::lock_guard lock(shared->mutex);
    if (!answered) return {false, nullptr, "(no answer in time)"};
    return shared->answer;
}

} // namespace

Answer ServiceHarness::call(const std::string& window, const std::string& command, const json& args, std::chrono::milliseconds limit) {
    auto shared = std::make_shared<Shared>();
    std::string message = json{{"key", key}, {"cmd", command}, {"args", args}}.dump();
    bridge.handle(window, "tolvek://localhost/index.html", message, replyInto(shared));
    return await(shared, limit);
}

Answer ServiceHarness::direct(const std::string& window, const std::string& command, const json& args, const json& resolved,
                              std::chrono::milliseconds limit) {
    auto shared = std::make_shared<Shared>();
    const CommandHandler* handler = commands.find(command);
    if (!handler) return {false, nullptr, "no command " + command};
    CallReply reply = replyInto(shared);
    try {
        (*handler)(Call{window, command, args, resolved}, reply);
    } catch (const std::exception& error) {
        // A handler that throws thus gives the same kind of answer as one that rejects.
        reply.reject(error.what());
    }
    return await(shared, limit);
}

} // namespace tolvek::app::testing
