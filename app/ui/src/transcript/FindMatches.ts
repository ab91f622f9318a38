// Find in transcript: literal matches (case folded, accents kept) in the visible text, and
// how they mark the words they cover.
import type { ViewBlock } from "./TranscriptModel";

export interface FindMatch {
  segmentId: number;
  start: number;
  end: number;
  index: number;
}

const fold = (text: string) => text.normalize("NFC").toLowerCase();

export function findMatches(blocks: readonly ViewBlock[], query: string): FindMatch[] {
  const needle = fold(query);
  const matches: FindMatch[] = [];
  if (needle === "") return matches;
  for (const block of blocks) {
    for (const segment of block.segments) {
      if (segment.deleted) continue;
      const text = fold(segment.row.text ?? "");
      for (let at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + needle.length)) {
        matches.push({ segmentId: segment.row.id, start: at, end: at + needle.length, index: matches.length });
      }
    }
  }
  return matches;
}

export const findNext = (current: number, count: number): number =>
  count === 0 ? current : current < 0 ? 0 : (current + 1 + count) % count;

export const findPrevious = (current: number, count: number): number =>
  count === 0 ? current : current < 0 ? count - 1 : (current - 1 + count) % count;

export interface Mark {
  /** Offsets inside the piece of text being marked. */
  start: number;
  end: number;
  index: number;
}

/** The parts of matches that fall inside [from, to) of the display text, relative to `from`. */
export function marksWithin(matches: readonly FindMatch[], from: number, to: number): Mark[] {
  const marks: Mark[] = [];
  for (const match of matches) {
    const start = Math.max(match.start, from);
    const end = Math.min(match.end, to);
    if (start < end) marks.push({ start: start - from, end: end - from, index: match.index });
  }
  return marks;
}
