// Turning a child's raw output into events: complete lines of standard output, and the
// most recent part of standard error.

export const STDERR_TAIL_BYTES = 4096;

const encoder = new TextEncoder();
const decoder = new TextDecoder();

/** Complete lines of `carried + piece`; the part after the last "\n" is carried over. */
export function splitLines(carried: string, piece: string): { lines: string[]; rest: string } {
  const parts = (carried + piece).split("\n");
  const rest = parts.pop() ?? "";
  return { lines: parts, rest };
}

/** The tail after appending `piece`: at most 4096 UTF-8 bytes, starting at a character and, when it can, a line. */
export function appendStderrTail(tail: string, piece: string): string {
  const text = tail + piece;
  const bytes = encoder.encode(text);
  if (bytes.length <= STDERR_TAIL_BYTES) return text;
  let start = bytes.length - STDERR_TAIL_BYTES;
  // Never begin inside a character: continuation bytes look like 10xxxxxx.
  while (start < bytes.length && (bytes[start] & 0xc0) === 0x80) start++;
  const kept = decoder.decode(bytes.subarray(start));
  const newline = kept.indexOf("\n");
  return newline >= 0 ? kept.slice(newline + 1) : kept;
}

/** Standard-error pieces arrive as text, or as bytes where the shell could not decode them. */
export function outputText(data: unknown): string {
  if (typeof data === "string") return data;
  if (Array.isArray(data)) return decoder.decode(Uint8Array.from(data as number[]));
  return "";
}
