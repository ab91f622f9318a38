// Cutting a segment into pieces: the engine's raw words stay with the stretch of time
// they cover, and every piece must still show exactly what the user saw.
import { applyDictionary, type CompiledRules } from "../dictionary/DictionaryRules";
import type { SqlValue } from "../db/LibraryDatabase";
import { displayedText } from "./DisplayedText";
import { segmentUnchanged, TRANSCRIPT_CHANGED, type TranscriptEdit } from "./TranscriptEdit";
import type { SegmentRow } from "./types";
import { joinWords, validWords, type Word } from "./Words";

const TOLERANCE = 0.001;

export interface EditContext {
  row: SegmentRow;
  words: Word[];
  rawWords: Word[];
  rules: CompiledRules;
  manual: boolean;
}

export interface Piece {
  start: number;
  end: number;
  text: string;
  words: string;
  rawText: string;
  rawWords: string;
  replacements: number;
  manualText: string | null;
  manualWords: string | null;
  shownWords: Word[];
  rawWordList: Word[];
  selected: boolean;
}

export function changed(): Error {
  return new Error(TRANSCRIPT_CHANGED);
}

/** The segment as an editable unit, or the "Transcript changed" failure. */
export function editContext(row: SegmentRow, rules: CompiledRules): EditContext {
  const words = validWords(row.words);
  const rawWords = validWords(row.raw_words);
  const manualOk = row.manual_words === null || validWords(row.manual_words) !== null;
  if (
    words === null ||
    words.length === 0 ||
    rawWords === null ||
    row.deleted_at !== null ||
    !manualOk ||
    !Number.isFinite(row.start) ||
    !Number.isFinite(row.end) ||
    row.start > row.end
  ) {
    throw changed();
  }
  const shown = displayedText(row, rules);
  if (shown.text !== row.text || JSON.stringify(shown.words) !== row.words || shown.replacements !== row.dictionary_replacements) {
    throw changed();
  }
  return { row, words, rawWords, rules, manual: row.manual_words !== null };
}

export type Range = [start: number, end: number];

interface RawPiece {
  start: number;
  end: number;
  shownWords: Word[];
  selected: boolean;
}

/** Alternating unselected and selected stretches of the segment's displayed words. */
export function cutRanges(context: EditContext, ranges: readonly Range[]): RawPiece[] {
  const { row, words } = context;
  const parts: Array<{ first: number; last: number; selected: boolean }> = [];
  let next = 0;
  for (const [first, last] of ranges) {
    if (!Number.isInteger(first) || !Number.isInteger(last) || first < next || last < first || last >= words.length) {
      throw changed();
    }
    if (first > next) parts.push({ first: next, last: first - 1, selected: false });
    parts.push({ first, last, selected: true });
    next = last + 1;
  }
  if (next < words.length) parts.push({ first: next, last: words.length - 1, selected: false });
  return parts.map((part, index) => {
    const start = part.first === 0 ? row.start : words[part.first - 1].e;
    const lastEnd = words[part.last].e;
    const isLast = index === parts.length - 1;
    const end = isLast && (!part.selected || parts.length === 1) ? row.end : lastEnd;
    if (start < row.start - TOLERANCE || start > row.end + TOLERANCE || lastEnd > row.end + TOLERANCE || start > lastEnd + TOLERANCE) {
      throw changed();
    }
    return { start, end, shownWords: words.slice(part.first, part.last + 1), selected: part.selected };
  });
}

export type PieceText = "keep" | "rederive" | { manual: string };

/**
 * A piece's columns. "keep": the dictionary on its raw words must give exactly what was
 * shown; "rederive": shown anew under the context's rules; manual: the user's text.
 */
export function makePiece(context: EditContext, raw: RawPiece, text: PieceText): Piece {
  const rawWordList = context.rawWords.filter((word) => word.e > raw.start && word.e <= raw.end + TOLERANCE);
  const rawText = joinWords(rawWordList);
  const base = { start: raw.start, end: raw.end, rawText, rawWords: JSON.stringify(rawWordList), rawWordList, selected: raw.selected };
  if (typeof text === "object") {
    const shown = raw.shownWords;
    const word: Word = { w: text.manual, s: shown[0].s, e: shown[shown.length - 1].e };
    const words = JSON.stringify([word]);
    return { ...base, text: text.manual, words, replacements: 0, manualText: text.manual, manualWords: words, shownWords: [word] };
  }
  if (context.manual) {
    const words = JSON.stringify(raw.shownWords);
    const shownText = joinWords(raw.shownWords);
    return { ...base, text: shownText, words, replacements: 0, manualText: shownText, manualWords: words, shownWords: raw.shownWords };
  }
  const derived = applyDictionary(rawText, rawWordList, context.rules);
  if (text === "keep" && (derived.text !== joinWords(raw.shownWords) || JSON.stringify(derived.words) !== JSON.stringify(raw.shownWords))) {
    throw changed();
  }
  const words = text === "keep" ? raw.shownWords : derived.words;
  return {
    ...base,
    text: text === "keep" ? joinWords(raw.shownWords) : derived.text,
    words: JSON.stringify(words),
    replacements: derived.replacements,
    manualText: null,
    manualWords: null,
    shownWords: words,
  };
}

/** The columns a piece writes, with their placeholders. */
export function pieceValues(piece: Piece, param: (value: SqlValue) => string): Record<string, string> {
  return {
    start: param(piece.start),
    end: param(piece.end),
    text: param(piece.text),
    words: param(piece.words),
    raw_text: param(piece.rawText),
    raw_words: param(piece.rawWords),
    dictionary_replacements: param(piece.replacements),
    manual_text: param(piece.manualText),
    manual_words: param(piece.manualWords),
  };
}

/** Inserts a piece as a new row copied from the segment `idPlaceholder`, keeping its origin. */
export function insertPiece(
  piece: Piece,
  idPlaceholder: string,
  param: (value: SqlValue) => string,
  deletedAt: string,
  copied = "speaker_id, diar_label, confidence, assignment",
): string {
  const columns = pieceValues(piece, param);
  return `INSERT INTO segments (meeting_id, track, ${copied}, ${Object.keys(columns).join(", ")}, split_from, deleted_at)
    SELECT meeting_id, track, ${copied}, ${Object.values(columns).join(", ")}, COALESCE(split_from, id), ${deletedAt}
    FROM segments WHERE id = ${idPlaceholder};`;
}

/** Sets the segment's own row to a piece; `extra` holds further assignments. */
export function updateToPiece(piece: Piece, idPlaceholder: string, param: (value: SqlValue) => string, extra: string[]): string {
  const columns = pieceValues(piece, param);
  const assignments = [...Object.entries(columns).map(([column, value]) => `${column} = ${value}`), ...extra];
  return `UPDATE segments SET ${assignments.join(", ")} WHERE id = ${idPlaceholder};`;
}

/**
 * Writes a cut segment: every piece but the kept one as a new row, the voiceprints gone
 * when it was really cut, and the own row last (the inserts copy from it).
 */
export function applyPieces(
  edit: TranscriptEdit,
  row: SegmentRow,
  pieces: readonly Piece[],
  keep: number,
  deleting: boolean,
): void {
  const id = edit.param(row.id);
  edit.stale.push(`NOT ${segmentUnchanged(edit, row, id)}`);
  const deletedAt = (piece: Piece) => (deleting && piece.selected ? "$2" : "NULL");
  pieces.forEach((piece, index) => {
    if (index !== keep) edit.statements.push(insertPiece(piece, id, edit.param, deletedAt(piece)));
  });
  if (pieces.length > 1) edit.statements.push(`DELETE FROM embeddings WHERE segment_id = ${id};`);
  const kept = pieces[keep];
  edit.statements.push(
    updateToPiece(kept, id, edit.param, [
      `deleted_at = ${deletedAt(kept)}`,
      ...(deleting ? ["split_from = COALESCE(split_from, id)"] : []),
    ]),
  );
}
