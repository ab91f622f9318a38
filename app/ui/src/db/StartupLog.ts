// startup.log: why a start-up failed before the first window was shown. Whole entries
// are kept under 1 MiB, the oldest dropped first.
import { exists, readTextFile, writeTextFile } from "../host/fs";
import { appDataDir, join } from "../host/path";
import { utf8Size } from "../meetings/TextClip";

export const STARTUP_LOG_LIMIT = 1_048_576;
const MARKER = "# startup.log truncated\n";
const ENTRY_HEADER = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z retryable=/;

let queue: Promise<unknown> = Promise.resolve();

export function appendStartupFailure(message: string, retryable: boolean): Promise<void> {
  const next = queue.then(() => append(message, retryable));
  queue = next.catch(() => undefined);
  return next;
}

async function append(message: string, retryable: boolean): Promise<void> {
  const path = await join(await appDataDir(), "startup.log");
  const previous = (await exists(path)) ? await readTextFile(path) : "";
  const entry = `${new Date().toISOString()} retryable=${retryable} ${message}\n`;
  await writeTextFile(path, capStartupLog(previous + entry));
}

const isHighSurrogate = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;

/** The text cut to the size limit: the marker, then the newest whole entries. */
export function capStartupLog(text: string, limit = STARTUP_LOG_LIMIT): string {
  if (utf8Size(text) <= limit) return text;
  const budget = limit - utf8Size(MARKER);
  // The longest tail of whole characters within the budget, counted from the end.
  let start = text.length;
  let size = 0;
  while (start > 0) {
    const unit = text.charCodeAt(start - 1);
    const pair = unit >= 0xdc00 && unit <= 0xdfff && start >= 2 && isHighSurrogate(text.charCodeAt(start - 2));
    const bytes = pair ? 4 : unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
    if (size + bytes > budget) break;
    size += bytes;
    start -= pair ? 2 : 1;
  }
  const tail = text.slice(start);
  if (start > 0 && text[start - 1] === "\n" && ENTRY_HEADER.test(tail)) return MARKER + tail;
  const lines = tail.split("\n");
  for (let i = 1; i < lines.length; i++) {
    if (ENTRY_HEADER.test(lines[i])) return MARKER + lines.slice(i).join("\n");
  }
  return MARKER + tail;
}
