// Find in transcript: literal matches (case folded, accents kept) in the visible text, and
// how they mark the words they cover.
import { searchFold } from "../dictionary/Folding";
import type { ViewBlock, ViewSegment } from "./TranscriptModel";

export interface FindMatch {
  segmentId: number;
  start: number;
  end: number;
  index: number;
}

const graphemes = new Intl.Segmenter(undefined, { granularity: "grapheme" });

// A transcript repeats few distinct characters; folding each once keeps the first find in a
// long transcript of another script quick.
const foldedGraphemes = new Map<string, string>();

function foldGrapheme(grapheme: string): string {
  let folded = foldedGraphemes.get(grapheme);
  if (folded === undefined) {
    folded = searchFold(grapheme);
    if (foldedGraphemes.size >= 20000) foldedGraphemes.clear();
    foldedGraphemes.set(grapheme, folded);
  }
  return folded;
}

interface FoldedText {
  text: string;
  /**
   * Per grapheme of the shown text, where it starts in `text` and in the shown text; null
   * when every unit is a grapheme of its own that folds to one unit.
   */
  starts: { folded: number[]; shown: number[] } | null;
}

// Code points that join others into one character: marks, emoji modifiers and joiners, flag
// halves, Hangul jamo, Thai and Lao SARA AM, prefixed signs, CR before LF. A text without them
// is read a code point at a time, much faster than by graphemes and with the same result.
const joinsCodePoints =
  /[\p{M}\p{Grapheme_Extend}\p{Emoji_Modifier}\p{Regional_Indicator}\u200d\u0e33\u0eb3\u1100-\u11ff\ua960-\ua97f\ud7b0-\ud7ff\r\u0600-\u0605\u06dd\u070f\u0890\u0891\u08e2\u0d4e\u{110bd}\u{110cd}\u{111c2}\u{111c3}\u{113d1}\u{1193f}\u{11941}\u{11a84}-\u{11a89}\u{11d46}\u{11f02}]/u;

// Folding changes lengths ("İ", "ß", a decomposed accent), so each grapheme is folded on its
// own and a match is mapped back through the graphemes it covers: the marks fall on the
// letters shown and never cut a character or an emoji in two.
function foldText(text: string): FoldedText {
  const joins = joinsCodePoints.test(text);
  if (!joins) {
    // Most transcripts: every code point is a character of its own and folds to as many units.
    const whole = searchFold(text);
    if (whole.length === text.length) return { text: whole, starts: null };
  }
  let folded = "";
  const starts: number[] = [];
  const shown: number[] = [];
  const add = (grapheme: string, index: number) => {
    starts.push(folded.length);
    shown.push(index);
    folded += foldGrapheme(grapheme);
  };
  if (joins) {
    for (const { segment, index } of graphemes.segment(text)) add(segment, index);
  } else {
    for (let index = 0; index < text.length; ) {
      const codePoint = String.fromCodePoint(text.codePointAt(index)!);
      add(codePoint, index);
      index += codePoint.length;
    }
  }
  starts.push(folded.length);
  shown.push(text.length);
  return { text: folded, starts: { folded: starts, shown } };
}

// Folded once per segment: the segments stay the same objects while the query is typed.
const foldedSegments = new WeakMap<ViewSegment, FoldedText>();

function foldedSegment(segment: ViewSegment): FoldedText {
  let folded = foldedSegments.get(segment);
  if (folded === undefined) {
    folded = foldText(segment.display.text);
    foldedSegments.set(segment, folded);
  }
  return folded;
}

/** The first grapheme at or after folded offset `at` (binary search over the starts). */
function graphemeAt(starts: readonly number[], at: number): number {
  let low = 0;
  let high = starts.length - 1;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (starts[middle] < at) low = middle + 1;
    else high = middle;
  }
  return low;
}

export function findMatches(blocks: readonly ViewBlock[], query: string): FindMatch[] {
  const needle = searchFold(query);
  const matches: FindMatch[] = [];
  if (needle === "") return matches;
  for (const block of blocks) {
    for (const segment of block.segments) {
      if (segment.deleted) continue;
      // The marks are drawn over the display text (words spaced as shown), so that is what is searched.
      const text = foldedSegment(segment);
      const starts = text.starts;
      let at = text.text.indexOf(needle);
      while (at >= 0) {
        if (starts === null) {
          matches.push({ segmentId: segment.row.id, start: at, end: at + needle.length, index: matches.length });
          at = text.text.indexOf(needle, at + needle.length);
          continue;
        }
        const first = graphemeAt(starts.folded, at);
        // A match that starts inside a character (the second flag of "🇩🇪🇪🇸" read across
        // the two, the second "s" of "ß") is no match; one that ends inside a character
        // (a prefix of a Devanagari syllable) marks the whole character.
        if (starts.folded[first] !== at) {
          at = text.text.indexOf(needle, at + 1);
          continue;
        }
        const last = graphemeAt(starts.folded, at + needle.length);
        matches.push({ segmentId: segment.row.id, start: starts.shown[first], end: starts.shown[last], index: matches.length });
        at = text.text.indexOf(needle, starts.folded[last]);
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
