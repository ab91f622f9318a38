/*
 * Answers the pages' questions about paths: the places of a few known folders, and joining,
 * splitting and normalizing of path texts. The text work is handed to PosixPath, while the folders
 * come from a function supplied by the caller, so these commands need no application object.
 */
#include "app/Application.h"
#include "app/services/Arguments.h"
#include "app/services/Services.h"
#include "app/services/paths/PosixPath.h"

#include <stdexcept>

namespace tolvek::app {

void registerPathCommands(CommandRegistry& commands, std::function<const ScopeBases&()> bases) {
    commands.add("path.resolveDirectory", [bases](const Call& call, const CallReply& reply) {
        std::string name = Arguments::string(call, "directory");
        // The folders are asked for on each call and not at registration, so they need not be
        // known when the commands are added.
        const ScopeBases& folders = bases();
        if (name == "appData") return reply.resolve(folders.appData);
        if (name == "document") return reply.resolve(folders.document);
        if (name == "home") return reply.resolve(folders.home);
        throw std::invalid_argument("unknown directory: " + name);
    });
    commands.add("path.join", [](const Call& call, const CallReply& reply) {
        reply.resolve(PosixPath::join(Arguments::stringList(call, "paths")));
    });
    // Wraps a function of one path as a command. The wrapper is used only during registration, so
    // it may hold the registry by reference, while the function is moved into the stored handler.
    auto add = [&commands](const char* name, std::function<nlohmann::json(const std::string&)> run) {
        commands.add(name, [run = std::move(run)](const Call& call, const CallReply& reply) {
            reply.resolve(run(Arguments::string(call, "path")));
        });
    };
    add("path.normalize", [](const std::string& path) { return PosixPath::normalize(path); });
    add("path.dirname", [](const std::string& path) { return PosixPath::dirname(path); });
    add("path.basename", [](const std::string& path) { return PosixPath::basename(path); });
    add("path.extname", [](const std::string& path) { return PosixPath::extname(path); });
    add("path.isAbsolute", [](const std::string& path) { return PosixPath::isAbsolute(path); });
}

} // namespace tolvek::app
