import { posix } from "node:path";
import type { FakeHost } from "../FakeHost";
import { stringArg } from "./arguments";

export function registerPaths(host: FakeHost): void {
  const directories: Record<string, string> = {
    appData: host.bases.appData,
    document: host.bases.document,
    home: host.bases.home,
  };
  host.commands.set("path.resolveDirectory", (call) => {
    const name = stringArg(call, "directory");
    const folder = directories[name];
    if (folder === undefined) throw `unknown directory: ${name}`;
    return folder;
  });
  host.commands.set("path.join", (call) => {
    const parts = call.args.paths;
    if (!Array.isArray(parts) || !parts.every((part) => typeof part === "string")) {
      throw `invalid argument paths for command ${call.command}: expected a list of strings`;
    }
    return posix.join(...(parts as string[]));
  });
  host.commands.set("path.normalize", (call) => posix.normalize(stringArg(call, "path")));
  host.commands.set("path.dirname", (call) => posix.dirname(stringArg(call, "path")));
  host.commands.set("path.basename", (call) => posix.basename(stringArg(call, "path")));
  host.commands.set("path.extname", (call) => posix.extname(stringArg(call, "path")).replace(/^\./, ""));
  host.commands.set("path.isAbsolute", (call) => posix.isAbsolute(stringArg(call, "path")));
}
