import { transport } from "./transport";

/**
 * Calls a host command with named arguments. A failure rejects with the shell's message
 * as a plain string (refusals such as "forbidden path: ..." included).
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await transport().invoke(cmd, args)) as T;
  } catch (error) {
    throw typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  }
}

/** The label of the window this page runs in. */
export function currentWindowLabel(): string {
  return transport().label;
}
