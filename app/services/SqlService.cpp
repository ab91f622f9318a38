/*
 * Passes the pages' SQL calls on to one shared SqlDatabases, together with the calling window and
 * the reply, which is answered from there and not here.
 */
#include "app/services/Arguments.h"
#include "app/services/Services.h"
#include "app/services/sql/SqlDatabases.h"

namespace tolvek::app {

void registerSqlCommands(CommandRegistry& commands, SqlDatabases& databases) {
    commands.add("sql.load", [&databases](const Call& call, const CallReply& reply) {
        databases.load(call.window, Arguments::string(call, "db"), reply);
    });
    // Both commands take the same arguments and differ only in the flag, which is captured by
    // value because the handler outlives the loop.
    for (bool select : {false, true}) {
        commands.add(select ? "sql.select" : "sql.execute", [&databases, select](const Call& call, const CallReply& reply) {
            databases.run(call.window, Arguments::string(call, "db"), Arguments::string(call, "query"),
                          Arguments::value(call, "values"), call.command, select, reply);
        });
    }
}

} // namespace tolvek::app
