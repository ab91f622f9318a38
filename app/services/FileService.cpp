/*
 * Exposes the file operations as commands that run to completion inside the call and then answer.
 * Paths are taken from the access check's result through checkedPath(), never from the raw
 * arguments, so a new command here must do the same to stay within what was checked.
 */
#include "app/services/Arguments.h"
#include "app/services/Services.h"
#include "app/services/files/FileOperations.h"

namespace tolvek::app {

void registerFileCommands(CommandRegistry& commands) {
    using namespace FileOperations;
    // Wraps a plain function as a handler: its return value becomes the answer. If it throws,
    // resolve is not reached and the exception passes to the caller of the handler.
    auto add = [&commands](const char* name, std::function<nlohmann::json(const Call&)> run) {
        commands.add(name, [run = std::move(run)](const Call& call, const CallReply& reply) { reply.resolve(run(call)); });
    };
    add("fs.exists", [](const Call& call) { return exists(Arguments::checkedPath(call)); });
    add("fs.stat", [](const Call& call) { return stat(Arguments::checkedPath(call)); });
    add("fs.lstat", [](const Call& call) { return lstat(Arguments::checkedPath(call)); });
    add("fs.readDir", [](const Call& call) { return readDir(Arguments::checkedPath(call)); });
    add("fs.readTextFile", [](const Call& call) { return readText(Arguments::checkedPath(call)); });
    add("fs.writeTextFile", [](const Call& call) {
        writeText(Arguments::checkedPath(call), Arguments::string(call, "contents"), Arguments::flag(call, "append"));
        // Becomes JSON null, the answer of the commands that yield no data.
        return nullptr;
    });
    add("fs.mkdir", [](const Call& call) {
        mkdir(Arguments::checkedPath(call), Arguments::flag(call, "recursive"));
        return nullptr;
    });
    add("fs.remove", [](const Call& call) {
        remove(Arguments::checkedPath(call), Arguments::flag(call, "recursive"));
        return nullptr;
    });
    add("fs.rename", [](const Call& call) {
        // Both ends of the move need their own checked path.
        rename(Arguments::checkedPath(call, "oldPath"), Arguments::checkedPath(call, "newPath"));
        return nullptr;
    });
}

} // namespace tolvek::app
