/*
 * Lets the pages start child processes, write to them, end them, or run a program and wait for its
 * result. The handlers share one ChildProcesses by reference, so it must outlive the registry's
 * use of them. A spawned child is addressed by the calling window together with its pid, and the
 * pid comes from the reply to the spawn. An execute call that is really an interrupt of such a
 * child is caught before any program is started.
 */
#include "app/events/EventBus.h"
#include "app/services/Arguments.h"
#include "app/services/Services.h"
#include "app/services/shell/ChildProcesses.h"

#include <algorithm>
#include <stdexcept>

namespace tolvek::app {

namespace {

// Clamps before narrowing: 4294967297 would otherwise wrap to pid 1 in the cast, but becomes
// 2147483647 here.
int pidOf(const Call& call) { return static_cast<int>(std::min<uint64_t>(Arguments::unsignedInteger(call, "pid"), INT32_MAX)); }

// `kill -INT <pid>` signals only a child of the calling window, never any other process
// that happens to have that id.
bool interruptOwnChild(ChildProcesses& children, const Call& call, const nlohmann::json& program, const CallReply& reply) {
    const nlohmann::json& args = program["args"];
    // False means that the call has another form and nothing was answered, so the caller goes on
    // to run the program.
    if (program.value("program", "") != "/bin/kill" || args.size() != 2 || args[0] != "-INT") return false;
    const std::string& digits = args[1].get_ref<const std::string&>();
    // Nine digits at most (999999999) fit an int, and longer texts become -1. Zero and negative
    // numbers are refused below, because kill gives them the meaning of process groups.
    int pid = digits.size() <= 9 ? std::stoi(digits) : -1;
    if (pid <= 0) throw std::runtime_error("no child process " + digits);
    children.interrupt(call.window, pid);
    // Answers as a program would that ended with code 0 and printed nothing, since no `kill` was
    // run.
    reply.resolve({{"code", 0}, {"signal", nullptr}, {"stdout", ""}, {"stderr", ""}});
    return true;
}

} // namespace

void registerShellCommands(CommandRegistry& commands, ChildProcesses& children) {
    commands.add("shell.spawn", [&children](const Call& call, const CallReply& reply) {
        std::string event = Arguments::string(call, "event");
        // The event name is checked before the start, so a bad name leaves no child running.
        if (std::optional<std::string> refusal = EventBus::checkName(event)) throw std::invalid_argument(*refusal);
        const nlohmann::json& program = call.resolved.at("program");
        if (!program.value("sidecar", false)) throw std::runtime_error("only the programs shipped with the application are spawned");
        children.spawn(call.window, children.sidecarPath(program["name"]), program["args"].get<std::vector<std::string>>(), event,
                       [reply](int pid, const std::string& error) {
                           // Pid 0 marks a failed start; only then does the error text count.
                           if (pid == 0) reply.reject(error);
                           else reply.resolve({{"pid", pid}});
                       });
    });
    commands.add("shell.write", [&children](const Call& call, const CallReply& reply) {
        children.write(call.window, pidOf(call), Arguments::string(call, "data"), [reply](const std::optional<std::string>& error) {
            if (error) reply.reject(*error);
            else reply.resolve(nullptr);
        });
    });
    commands.add("shell.kill", [&children](const Call& call, const CallReply& reply) {
        children.kill(call.window, pidOf(call));
        reply.resolve(nullptr);
    });
    commands.add("shell.execute", [&children](const Call& call, const CallReply& reply) {
        const nlohmann::json& program = call.resolved.at("program");
        // When this returns true the reply has already been sent, so going on would run the real
        // program and answer twice.
        if (interruptOwnChild(children, call, program, reply)) return;
        children.execute(program.at("program"), program["args"].get<std::vector<std::string>>(),
                         [reply](const nlohmann::json& result, const std::string& error) {
                             // An empty error text means success, and the result is valid only
                             // then.
                             if (!error.empty()) reply.reject(error);
                             else reply.resolve(result);
                         });
    });
}

} // namespace tolvek::app
