import { invoke } from "./invoke";
import { listen } from "./events";

/** What the shell reports about one child on the event the page named when spawning it. */
export type ChildOutput =
  | { kind: "stdout" | "stderr"; data: string | number[] }
  | { kind: "terminated"; code: number | null; signal: number | null }
  | { kind: "error"; data: string };

let nextChannel = 0;
const channelPrefix = `child-${Math.random().toString(36).slice(2, 10)}`;

/**
 * Starts a program shipped with the application. `onOutput` is listening before the
 * child starts, so nothing it writes is missed; the channel closes after its end.
 */
export async function spawnSidecar(
  name: string,
  args: readonly string[],
  onOutput: (output: ChildOutput) => void,
): Promise<{ pid: number }> {
  const event = `${channelPrefix}-${++nextChannel}`;
  let ended = false;
  let stop: (() => Promise<void>) | null = null;
  const close = () => {
    ended = true;
    if (stop !== null) void stop().catch(() => undefined);
  };
  stop = await listen<ChildOutput>(event, (delivery) => {
    const output = delivery.payload;
    if (ended || output === null || typeof output !== "object") return;
    onOutput(output);
    if (output.kind === "terminated" || output.kind === "error") close();
  });
  if (ended) void stop().catch(() => undefined);
  try {
    return await invoke<{ pid: number }>("shell.spawn", { name, args: [...args], event });
  } catch (error) {
    close();
    throw error;
  }
}

/** Writes text to a child's standard input; resolves once written. */
export const writeToChild = (pid: number, data: string): Promise<void> => invoke("shell.write", { pid, data });

/** Ends one of this window's children at once. */
export const killChild = (pid: number): Promise<void> => invoke("shell.kill", { pid });

export interface CommandResult {
  code: number | null;
  signal: number | null;
  stdout: string;
  stderr: string;
}

/** Asks one of this window's children to stop in order (SIGINT); the shell signals only its own children. */
export const interruptChild = (pid: number): Promise<CommandResult> =>
  invoke<CommandResult>("shell.execute", { name: "kill", args: ["-INT", String(pid)] });
