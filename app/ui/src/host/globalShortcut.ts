import { invoke } from "./invoke";
import { listen } from "./events";

export type ShortcutState = "Pressed" | "Released";

let nextChannel = 0;
const channels = new Map<string, () => Promise<void>>();

/** Binds a system-wide shortcut such as "Control+Shift+KeyM"; the handler sees presses and releases. */
export async function registerShortcut(accelerator: string, handler: (state: ShortcutState) => void): Promise<void> {
  const event = `shortcut-${++nextChannel}`;
  const stop = await listen<{ shortcut?: unknown; state?: unknown }>(event, (delivery) => {
    handler(delivery.payload?.state === "Released" ? "Released" : "Pressed");
  });
  try {
    await invoke("globalShortcut.register", { shortcut: accelerator, event });
  } catch (error) {
    await stop().catch(() => undefined);
    throw error;
  }
  const previous = channels.get(accelerator);
  channels.set(accelerator, stop);
  if (previous) await previous().catch(() => undefined);
}

export async function unregisterShortcut(accelerator: string): Promise<void> {
  await invoke("globalShortcut.unregister", { shortcut: accelerator });
  const stop = channels.get(accelerator);
  channels.delete(accelerator);
  if (stop) await stop().catch(() => undefined);
}
