// Windows that were opened and closed without a click leave empty log files behind.
import { lstat, readDir, remove } from "../host/fs";
import { appDataDir, join } from "../host/path";
import { INTERACTION_LOG_FOLDER } from "./InteractionLogWriter";

export const STALE_AFTER_MS = 60_000;

const isLogName = (name: string) => name.startsWith("interaction-") && (name.endsWith(".jsonl") || name.endsWith(".jsonl.1"));

/** Removes empty log files older than a minute; returns how many. Never fails. */
export async function deleteStaleInteractionLogs(nowMs = Date.now()): Promise<number> {
  let removed = 0;
  try {
    const folder = await join(await appDataDir(), INTERACTION_LOG_FOLDER);
    for (const entry of await readDir(folder)) {
      if (!entry.isFile || !isLogName(entry.name)) continue;
      try {
        const path = await join(folder, entry.name);
        const info = await lstat(path);
        if (!info.isFile || info.size !== 0 || info.mtime === null || nowMs - info.mtime <= STALE_AFTER_MS) continue;
        await remove(path);
        removed++;
      } catch {
        // The next start tries again.
      }
    }
  } catch {
    // No folder yet, or none readable: nothing to tidy.
  }
  return removed;
}
