import { listen } from "./events";
import { invoke } from "./invoke";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** A newer release the shell found; `rid` names it in later calls until it is closed. */
export interface FoundUpdate {
  rid: number;
  version: string;
  currentVersion: string;
  body: string | null;
  date: string | null;
}

export const checkForUpdate = (): Promise<FoundUpdate | null> => invoke<FoundUpdate | null>("updater.check");

let nextChannel = 0;
const channelPrefix = `update-${Math.random().toString(36).slice(2, 10)}`;

/** Downloads and verifies the package; progress arrives on `onEvent` while the call runs. */
export async function downloadUpdate(rid: number, onEvent: (event: DownloadEvent) => void): Promise<void> {
  const event = `${channelPrefix}-${++nextChannel}`;
  const stop = await listen<DownloadEvent>(event, (delivery) => onEvent(delivery.payload));
  try {
    await invoke("updater.download", { rid, event });
  } finally {
    await stop().catch(() => undefined);
  }
}

export const installUpdate = (rid: number): Promise<void> => invoke("updater.install", { rid });
export const closeUpdate = (rid: number): Promise<void> => invoke("resources.close", { rid });
