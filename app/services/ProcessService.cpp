// `process.*`: the pages end or restart the shell.
#include "app/Application.h"
#include "app/services/Arguments.h"
#include "app/services/Services.h"

namespace tolvek::app {

void registerProcessService(Application& app) {
    app.commands().add("process.exit", [&app](const Call& call, const CallReply& reply) {
        int64_t code = Arguments::integer(call, "code", 0);
        // The page is answered first, since after quit there may be no page left to take the
        // reply.
        reply.resolve(nullptr);
        app.quit(static_cast<int>(code));
    });
    app.commands().add("process.restart", [&app](const Call&, const CallReply& reply) {
        // Only a failed relaunch is answered here; a successful one sends no reply from this
        // handler.
        app.relaunch([reply](const std::string& error) { reply.reject(error); });
    });
}

} // namespace tolvek::app
