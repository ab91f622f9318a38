// Microphone text that only repeats what came over the system track (the other side of
// the call leaking into the microphone) is cut out and hidden as "echo".
import type { Word } from "./Words";

/** A segment of one processing run, as the controller hands it over. */
export interface ProcessedSegment {
  track: "mic" | "system";
  start: number;
  end: number;
  diar_label: string | null;
  text: string;
  /** The engine's word list as received (objects w, s, e). */
  words: unknown;
  embedding: ArrayLike<number> | null;
  mic_rms_dbfs: number | null;
  suppression_reason?: "echo";
}

export const ECHO_WINDOW_S = 0.5;
const TOLERANCE = 1e-9;
const ECHO_MIN_MATCHES = 2;
const ECHO_MIN_RUN = 3;

/** A non-empty array of words with a text and finite times. */
export function echoWords(words: unknown): Word[] | null {
  if (!Array.isArray(words) || words.length === 0) return null;
  const ok = words.every(
    (word) =>
      typeof word === "object" &&
      word !== null &&
      typeof (word as Word).w === "string" &&
      Number.isFinite((word as Word).s) &&
      Number.isFinite((word as Word).e),
  );
  return ok ? (words as Word[]) : null;
}

const token = (word: string) => word.toLowerCase().replace(/[^\p{L}\p{N}_]/gu, "");

interface PoolWord {
  token: string;
  start: number;
  used: boolean;
}

function systemPool(segments: readonly ProcessedSegment[]): PoolWord[] {
  const pool: PoolWord[] = [];
  for (const segment of segments) {
    if (segment.track !== "system") continue;
    for (const word of echoWords(segment.words) ?? []) {
      const text = token(word.w);
      if (text !== "") pool.push({ token: text, start: word.s, used: false });
    }
  }
  return pool.sort((a, b) => a.start - b.start);
}

/** Index of the first pool word starting at or after `time`. */
function firstFrom(pool: readonly PoolWord[], time: number): number {
  let low = 0;
  let high = pool.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (pool[middle].start < time) low = middle + 1;
    else high = middle;
  }
  return low;
}

function findPartner(pool: PoolWord[], word: Word): boolean {
  const text = token(word.w);
  let best: PoolWord | null = null;
  let bestDistance = Number.POSITIVE_INFINITY;
  for (let i = firstFrom(pool, word.s - ECHO_WINDOW_S - TOLERANCE); i < pool.length; i++) {
    const candidate = pool[i];
    if (candidate.start > word.s + ECHO_WINDOW_S + TOLERANCE) break;
    const distance = Math.abs(candidate.start - word.s);
    if (candidate.used || candidate.token !== text || distance > ECHO_WINDOW_S + TOLERANCE) continue;
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  if (best === null) return false;
  best.used = true;
  return true;
}

interface Run {
  echo: boolean;
  length: number;
}

function joinRuns(runs: Run[]): Run[] {
  const joined: Run[] = [];
  for (const run of runs) {
    const last = joined[joined.length - 1];
    if (last !== undefined && last.echo === run.echo) last.length += run.length;
    else joined.push({ ...run });
  }
  return joined;
}

/** Runs of echo and non-echo words after the minimum-length rules. */
export function echoRuns(flags: readonly boolean[]): Run[] {
  let runs = joinRuns(flags.map((echo) => ({ echo, length: 1 })));
  runs = joinRuns(runs.map((run) => ({ echo: run.echo && run.length >= ECHO_MIN_MATCHES, length: run.length })));
  runs = joinRuns(
    runs.map((run, i) => {
      const bordersEcho = runs[i - 1]?.echo === true || runs[i + 1]?.echo === true;
      return { echo: run.echo || (run.length < ECHO_MIN_RUN && bordersEcho), length: run.length };
    }),
  );
  return runs;
}

export function suppressEcho(
  segments: readonly ProcessedSegment[],
  skip: (segment: ProcessedSegment) => boolean,
): ProcessedSegment[] {
  const pool = systemPool(segments);
  if (pool.length === 0) return [...segments];
  const out: ProcessedSegment[] = [];
  for (const segment of segments) {
    const words = segment.track === "mic" && !skip(segment) ? echoWords(segment.words) : null;
    if (words === null) {
      out.push(segment);
      continue;
    }
    const flags = words.map((word) => findPartner(pool, word));
    const runs = flags.some(Boolean) ? echoRuns(flags) : [];
    if (runs.length === 0 || (runs.length === 1 && !runs[0].echo)) {
      out.push(segment);
      continue;
    }
    const pieces: ProcessedSegment[] = [];
    let at = 0;
    for (const run of runs) {
      const runWords = words.slice(at, at + run.length);
      at += run.length;
      pieces.push({
        track: "mic",
        start: runWords[0].s,
        end: runWords[runWords.length - 1].e,
        diar_label: segment.diar_label ?? null,
        text: runWords.map((word) => word.w).join(" "),
        words: runWords,
        embedding: null,
        mic_rms_dbfs: null,
        ...(run.echo ? { suppression_reason: "echo" as const } : {}),
      });
    }
    for (let i = 0; i + 1 < pieces.length; i++) {
      pieces[i].end = Math.max(pieces[i].start, Math.min(pieces[i].end, pieces[i + 1].start));
    }
    out.push(...pieces);
  }
  return out;
}

export interface Span {
  start: number;
  end: number;
}

/** Cuts microphone segments around the user's protected microphone text. */
export function splitAroundProtected(segments: readonly ProcessedSegment[], spans: readonly Span[]): ProcessedSegment[] {
  if (spans.length === 0) return [...segments];
  const out: ProcessedSegment[] = [];
  for (const segment of segments) {
    const words = segment.track === "mic" && !segment.suppression_reason ? echoWords(segment.words) : null;
    if (words === null) {
      out.push(segment);
      continue;
    }
    const groups: Word[][] = [[]];
    let previousEnd = Number.NEGATIVE_INFINITY;
    for (const word of words) {
      if (spans.some((span) => word.s < span.end && span.start < word.e)) {
        groups.push([]);
      } else {
        if (spans.some((span) => span.start < word.s && span.end > previousEnd)) groups.push([]);
        groups[groups.length - 1].push(word);
      }
      previousEnd = word.e;
    }
    const kept = groups.filter((group) => group.length > 0);
    if (kept.length === 1 && kept[0].length === words.length) {
      out.push(segment);
      continue;
    }
    for (const group of kept) {
      out.push({
        ...segment,
        start: group[0].s,
        end: group[group.length - 1].e,
        words: group,
        text: group.map((word) => word.w).join(" "),
      });
    }
  }
  return out;
}
