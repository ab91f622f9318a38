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

export interface FoldedText {
  text: string;
  /**
   * Per grapheme of the shown text, where it starts in `text` and in the shown text; null
   * when the two line up unit for unit (every code point a character of its own that folds
   * to as many units).
   */
  starts: { folded: number[]; shown: number[] } | null;
}

// How each code point is read, learnt from the segmenter itself so that one rule decides
// (Unicode's, of the version the engine carries): two code points join into one character
// only where one of them is of a joining kind (CR before LF; Hangul L, V and T jamo; regional
// indicators; prefixed signs; extending and spacing marks and joiners), and each of those
// kinds joins in one of four pairs: after a letter, before one, twice in a row or before LF.
// The four are read in one text, with controls between them that nothing joins across, once
// per code point met.
const UNKNOWN = 0;
const ALONE = 1; // a character of its own, folding to as many units
const ALONE_REFOLDED = 2; // a character of its own whose fold is longer or shorter ("ß")
const JOINS = 3;
const SURROGATE = 4; // read with the unit after it
const unitKinds = new Uint8Array(0x10000).fill(SURROGATE, 0xd800, 0xe000);
const astralKinds = new Map<number, number>();

function kindOf(character: string): number {
  const pairs = [`a${character}`, `${character}a`, character + character, `${character}\n`];
  let count = 0;
  for (const _ of graphemes.segment(pairs.join("\u0001"))) count++;
  // Two characters a pair, and the controls between them.
  if (count < pairs.length * 3 - 1) return JOINS;
  return searchFold(character).length === character.length ? ALONE : ALONE_REFOLDED;
}

/** JOINS when some code point of `text` may join another, else ALONE or ALONE_REFOLDED. */
function readingOf(text: string): number {
  let reading = ALONE;
  for (let at = 0; at < text.length; at++) {
    const unit = text.charCodeAt(at);
    let kind = unitKinds[unit];
    if (kind === UNKNOWN) {
      kind = kindOf(text[at]);
      unitKinds[unit] = kind;
    } else if (kind === SURROGATE) {
      const codePoint = text.codePointAt(at)!;
      if (codePoint <= 0xffff) return JOINS; // a lone surrogate: the segmenter says what it is
      at++;
      kind = astralKinds.get(codePoint) ?? UNKNOWN;
      if (kind === UNKNOWN) {
        kind = kindOf(String.fromCodePoint(codePoint));
        if (astralKinds.size >= 20000) astralKinds.clear();
        astralKinds.set(codePoint, kind);
      }
    }
    if (kind === JOINS) return JOINS;
    if (kind === ALONE_REFOLDED) reading = ALONE_REFOLDED;
  }
  return reading;
}

// Folding changes lengths ("İ", "ß", a decomposed accent), so each grapheme is folded on its
// own and a match is mapped back through the graphemes it covers: the marks fall on the
// letters shown and never cut a character or an emoji in two.
export function foldForFind(text: string): FoldedText {
  const reading = readingOf(text);
  if (reading === ALONE) {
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
  if (reading === JOINS) {
    for (const { segment, index } of graphemes.segment(text)) add(segment, index);
  } else {
    // Read a code point at a time, much faster than by graphemes and with the same result.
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
    folded = foldForFind(segment.display.text);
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
