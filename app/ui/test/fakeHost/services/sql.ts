import { sqliteAddon, type AddonDatabase } from "../../sqlite/addon";
import { BridgeValue } from "../BridgeValue";
import { join } from "node:path";
import type { Call, FakeHost } from "../FakeHost";
import { Refusals } from "../Refusals";
import { stringArg } from "./arguments";

// The SQL service: one connection per window and database URL, kept for the host's life
// (closing is granted to no window). The connections are the shell's own (SqlConnection,
// through the SQL addon), so texts of several statements, "$N" values, rows and error
// texts are the shell's. As in the shell, the library is the one database a page may open.
export function registerSql(host: FakeHost): void {
  const connections = new Map<string, AddonDatabase>();
  host.onDispose(() => {
    for (const connection of connections.values()) sqliteAddon().close(connection);
  });

  const key = (call: Call, url: string) => `${call.window}\n${url}`;
  const connection = (call: Call) => {
    const url = stringArg(call, "db");
    const db = connections.get(key(call, url));
    if (!db) throw `database ${url} is not loaded`;
    return db;
  };

  const run = (call: Call, select: boolean) => {
    const db = connection(call);
    const query = stringArg(call, "query");
    const addon = sqliteAddon();
    // The addon answers by parsing the shell's JSON text already.
    return new BridgeValue(
      select ? addon.select(db, query, call.args.values) : addon.execute(db, query, call.args.values),
    );
  };

  host.commands.set("sql.load", (call) => {
    const url = stringArg(call, "db");
    if (!url.startsWith("sqlite:")) throw `not a database URL: ${url}`;
    const file = url.slice("sqlite:".length);
    if (file !== join(host.bases.appData, "tolvek.db")) throw Refusals.forbiddenPath(file);
    if (host.libraryRefusal !== null) throw host.libraryRefusal;
    if (!connections.has(key(call, url))) connections.set(key(call, url), sqliteAddon().open(file));
    return url;
  });
  host.commands.set("sql.execute", (call) => run(call, false));
  host.commands.set("sql.select", (call) => run(call, true));
}
