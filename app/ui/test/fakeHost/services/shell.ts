import { spawn, type ChildProcess } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Call, FakeHost } from "../FakeHost";
import { stringArg, unsignedArg } from "./arguments";
import { eventName } from "./events";

const fakeEngine = join(dirname(fileURLToPath(import.meta.url)), "../../fakeEngine/tolvek-core.mjs");

interface Child {
  process: ChildProcess;
  window: string;
}

// Child processes: the sidecar binaries/tolvek-core is the fake engine script. Its output
// reaches the spawning window as the event the page named, payloads
// {kind: "stdout" | "stderr", data}, {kind: "terminated", code, signal}, {kind: "error", data}.
export function registerShell(host: FakeHost): void {
  const children = new Map<number, Child>();
  host.onDispose(() => {
    for (const child of children.values()) child.process.kill("SIGKILL");
  });

  const own = (call: Call) => {
    const pid = unsignedArg(call, "pid");
    const child = children.get(pid);
    if (!child || child.window !== call.window) throw `no child process ${pid}`;
    return child;
  };

  host.commands.set("shell.spawn", (call) => {
    const event = eventName(stringArg(call, "event"));
    const program = call.resolved.program as { name: string; args: string[] };
    if (program.name !== "binaries/tolvek-core") throw `the fake host runs only the engine, not ${program.name}`;
    const child = spawn(process.execPath, [fakeEngine, ...program.args], {
      env: { ...process.env, TOLVEK_FAKE_ENGINE_SCENARIO: host.options.engineScenario ?? "" },
      stdio: ["pipe", "pipe", "pipe"],
    });
    const pid = child.pid;
    if (pid === undefined) throw "the engine could not be started";
    // The page names the event and listens for it before spawning.
    const deliver = (payload: Record<string, unknown>) => host.send(call.window, event, payload);
    child.stdout.setEncoding("utf8").on("data", (data: string) => deliver({ kind: "stdout", data }));
    child.stderr.setEncoding("utf8").on("data", (data: string) => deliver({ kind: "stderr", data }));
    child.on("error", (error) => deliver({ kind: "error", data: error.message }));
    child.on("close", (code, signal) => {
      children.delete(pid);
      deliver({ kind: "terminated", code, signal });
    });
    children.set(pid, { process: child, window: call.window });
    return { pid };
  });
  host.commands.set("shell.write", (call) => {
    own(call).process.stdin?.write(stringArg(call, "data"));
    return null;
  });
  host.commands.set("shell.kill", (call) => {
    own(call).process.kill("SIGKILL");
    return null;
  });
}
