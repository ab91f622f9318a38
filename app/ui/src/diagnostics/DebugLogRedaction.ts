// The copy of a meeting's debug.log that may leave the machine: only lines whose message is
// one of a few fixed events survive, and details (paths, names, error texts) never do.

const KEPT_AS_IS = new Set([
  "meeting_row_created",
  "recorder_started",
  "mic_inactive",
  "stop_decision",
  "processing_done",
  "recorder:close_tail_missing timeout_ms=5000",
]);
const DETAIL_PREFIXES = ["processing_error:", "processing_warning:", "debug_capture_error:", "voiceprint_backfill_error:"];
const STAGE_PREFIX = "processing_stage:";
const CLOSED = /^processing_closed code=(?:-?\d+|null) signal=(?:-?\d+|null)$/;
const ISO_MILLIS = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;

export const NO_DEBUG_LOG = "No recording debug log was available.";

/** An ISO-8601 UTC time with milliseconds that reads back as the same text. */
export function isExactUtcTime(text: string): boolean {
  if (!ISO_MILLIS.test(text)) return false;
  const time = new Date(text);
  return !Number.isNaN(time.getTime()) && time.toISOString() === text;
}

/** The kept form of one line, `omitted` when details were left out, or null to drop it. */
function keep(line: string): { text: string; omitted: boolean } | null {
  const space = line.indexOf(" ");
  if (space < 0) return null;
  const time = line.slice(0, space);
  const message = line.slice(space + 1);
  if (!isExactUtcTime(time)) return null;
  if (KEPT_AS_IS.has(message)) return { text: line, omitted: false };
  if (message.startsWith(STAGE_PREFIX) && message.length > STAGE_PREFIX.length) {
    return { text: `${time} processing_stage`, omitted: true };
  }
  if (CLOSED.test(message)) return { text: `${time} processing_closed [details omitted]`, omitted: true };
  const prefix = DETAIL_PREFIXES.find((candidate) => message.startsWith(candidate));
  if (prefix !== undefined) return { text: `${time} ${prefix.slice(0, -1)} [details omitted]`, omitted: true };
  return null;
}

export function redactDebugLog(log: string | null): string {
  if (log === null) return `${NO_DEBUG_LOG}\n# omitted_lines=0\n`;
  const endsWithNewline = log.endsWith("\n");
  // An empty file has no lines at all, not one empty line.
  const lines = log === "" ? [] : log.split("\n");
  if (endsWithNewline) lines.pop();
  let omitted = 0;
  let out = "";
  for (const line of lines) {
    if (line === "" && endsWithNewline) continue;
    const kept = keep(line);
    if (kept === null || kept.omitted) omitted++;
    if (kept !== null) out += `${kept.text}\n`;
  }
  return `${out}# omitted_lines=${omitted}\n`;
}
