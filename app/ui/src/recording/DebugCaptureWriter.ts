// The per-meeting diagnostic files "debug.log" (appended, capped) and "debug.json".
import { exists, readTextFile, stat, writeTextFile } from "../host/fs";
import { join } from "../host/path";
import { utf8Size } from "../meetings/TextClip";

export const DEBUG_LOG_CAP = 1_048_576;

export interface DebugWriter {
  writeLog(text: string): Promise<void>;
  writeJson(value: unknown): Promise<void>;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

// Writes to one meeting folder run one after another, whichever writer they come from
// and in the order they were asked for, so that a truncation never drops what another
// writer has just appended.
const chains = new Map<string, Promise<void>>();

function serialised(folder: string, write: () => Promise<void>): Promise<void> {
  const next = (chains.get(folder) ?? Promise.resolve()).then(write, write);
  const settled = next.catch(() => undefined);
  chains.set(folder, settled);
  void settled.then(() => {
    if (chains.get(folder) === settled) chains.delete(folder);
  });
  return next;
}

/** The header and the longest tail of `text` that keeps the whole within the cap, cut at a character. */
export function truncatedLog(text: string, cap = DEBUG_LOG_CAP): string {
  const header = `[debug log middle truncated, cap ${cap} bytes]\n`;
  const bytes = encoder.encode(text);
  let start = Math.max(0, bytes.length - Math.max(0, cap - utf8Size(header)));
  while (start < bytes.length && (bytes[start] & 0xc0) === 0x80) start++;
  return header + decoder.decode(bytes.subarray(start));
}

/**
 * A writer on a meeting folder. The cap is measured on the file itself, so it holds
 * across writers, reprocessing and restarts of the application.
 */
export function openDebugWriter(folder: string, cap = DEBUG_LOG_CAP): DebugWriter {
  return {
    writeLog(text) {
      return serialised(folder, async () => {
        const path = await join(folder, "debug.log");
        const size = (await exists(path)) ? (await stat(path)).size : 0;
        if (size + utf8Size(text) <= cap) {
          await writeTextFile(path, text, { append: true });
          return;
        }
        const previous = size > 0 ? await readTextFile(path) : "";
        await writeTextFile(path, truncatedLog(previous + text, cap));
      });
    },
    writeJson(value) {
      return serialised(folder, async () => writeTextFile(await join(folder, "debug.json"), `${JSON.stringify(value, null, 2)}\n`));
    },
  };
}
