import { HostError, transport } from "./transport";

/**
 * Calls a host command with named arguments. A failure rejects with a `HostError` whose
 * message is the shell's (refusals such as "forbidden path: ..." included).
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await transport().invoke(cmd, args)) as T;
  } catch (error) {
    if (error instanceof HostError) throw error;
    throw new HostError("command-failed", typeof error === "string" ? error : error instanceof Error ? error.message : String(error));
  }
}

/** The label of the window this page runs in. */
export function currentWindowLabel(): string {
  return transport().label;
}
