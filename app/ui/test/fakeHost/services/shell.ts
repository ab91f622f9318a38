import { spawn, type ChildProcess } from "node:child_process";
import { constants } from "node:os";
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
// {kind: "stdout" | "stderr", data}, {kind: "terminated", code, signal (its number)},
// {kind: "error", data}.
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
    const real = host.options.engineProgram;
    const child = spawn(real ?? process.execPath, real ? program.args : [fakeEngine, ...program.args], {
      env: { ...process.env, TOLVEK_FAKE_ENGINE_SCENARIO: host.options.engineScenario ?? "", ...host.options.engineEnv },
      stdio: ["pipe", "pipe", "pipe"],
    });
    const pid = child.pid;
    if (pid === undefined) throw "the engine could not be started";
    // The page names the event and listens for it before spawning.
    const deliver = (payload: Record<string, unknown>) => host.send(call.window, event, payload);
    child.stdin.on("error", () => undefined);
    child.stdout.setEncoding("utf8").on("data", (data: string) => deliver({ kind: "stdout", data }));
    child.stderr.setEncoding("utf8").on("data", (data: string) => deliver({ kind: "stderr", data }));
    child.on("error", (error) => deliver({ kind: "error", data: error.message }));
    child.on("close", (code, signal) => {
      children.delete(pid);
      deliver({ kind: "terminated", code, signal: signal === null ? null : constants.signals[signal] });
    });
    children.set(pid, { process: child, window: call.window });
    return { pid };
  });
  // A write to a child that has gone fails, as the shell's does, instead of raising EPIPE.
  host.commands.set("shell.write", (call) => {
    const stdin = own(call).process.stdin;
    const data = stringArg(call, "data");
    return new Promise((resolve, reject) => {
      if (!stdin || stdin.destroyed) return reject("the child's standard input is closed");
      stdin.write(data, (error) => (error ? reject(error.message) : resolve(null)));
    });
  });
  host.commands.set("shell.kill", (call) => {
    own(call).process.kill("SIGKILL");
    return null;
  });
  // Only `kill -INT <pid>` of the window's own child, as the shell allows it.
  host.commands.set("shell.execute", (call) => {
    const program = call.resolved.program as { name: string; args: string[] };
    if (program.name !== "kill") throw `the fake host runs no ${program.name}`;
    const pid = Number(program.args[1]);
    const child = children.get(pid);
    if (!child || child.window !== call.window) throw `no child process ${program.args[1]}`;
    child.process.kill("SIGINT");
    return { code: 0, signal: null, stdout: "", stderr: "" };
  });
}
