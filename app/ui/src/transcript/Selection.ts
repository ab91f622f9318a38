// A selection of transcript words and what may be done with it.
import type { Rect } from "../ui/Placement";
import type { MeetingRow, SegmentRow } from "../meetings/types";
import { displayWords } from "../meetings/Words";
import { spaceWords } from "./WordGap";

export interface TranscriptSelection {
  text: string;
  segmentId: number;
  track: "mic" | "system" | null;
  startSegmentId: number;
  endSegmentId: number;
  startWordIndex: number | null;
  endWordIndex: number | null;
  crossesMic: boolean;
  rect: Rect;
  /** Every segment the selection runs through, in display order. */
  segmentIds: number[];
}

export const NOT_EDITABLE = "Wait for processing to finish before editing the transcript.";
export const CORRECT_NEEDS_ONE_SEGMENT = "Select words within one segment to correct.";
export const DELETE_NEEDS_WORDS = "Select words in one microphone segment, or in system speech, to delete.";
export const MIC_SITS_BETWEEN = "Your words sit between these sentences, so only Join is available";
export const BUSY = "Wait for the current change to finish.";

const lockedStatuses = new Set(["recording", "paused", "processing", "discarded"]);

export function isEditable(meeting: Pick<MeetingRow, "status"> | null | undefined, jobActive: boolean): boolean {
  return meeting !== null && meeting !== undefined && !jobActive && !lockedStatuses.has(meeting.status);
}

export interface SelectionContext {
  editable: boolean;
  meeting: Pick<MeetingRow, "status"> | null;
  /** Visible segments by id. */
  segments: ReadonlyMap<number, SegmentRow>;
  /** Deleted (not hidden) segment ids shown in the transcript. */
  deleted: ReadonlySet<number>;
  /** Visible system segments ordered by start, then id. */
  systemOrder: readonly number[];
}

export const touchesDeleted = (selection: TranscriptSelection, context: Pick<SelectionContext, "deleted">): boolean =>
  selection.segmentIds.some((id) => context.deleted.has(id));

const wordsOf = (row: SegmentRow | undefined) => (row ? displayWords(row.words) : []);

export function correctReason(selection: TranscriptSelection | null, context: SelectionContext): string | null {
  if (!context.editable) return NOT_EDITABLE;
  if (!selection || selection.startWordIndex === null || selection.endWordIndex === null || touchesDeleted(selection, context)) {
    return CORRECT_NEEDS_ONE_SEGMENT;
  }
  const words = wordsOf(context.segments.get(selection.startSegmentId));
  if (
    selection.startSegmentId !== selection.endSegmentId ||
    words.length === 0 ||
    selection.startWordIndex > selection.endWordIndex ||
    selection.endWordIndex >= words.length
  ) {
    return CORRECT_NEEDS_ONE_SEGMENT;
  }
  return null;
}

export function deleteReason(selection: TranscriptSelection | null, context: SelectionContext): string | null {
  if (!context.editable) return NOT_EDITABLE;
  if (selection?.crossesMic) return MIC_SITS_BETWEEN;
  if (!selection || selection.startWordIndex === null || selection.endWordIndex === null || touchesDeleted(selection, context)) {
    return DELETE_NEEDS_WORDS;
  }
  const first = context.segments.get(selection.startSegmentId);
  const last = context.segments.get(selection.endSegmentId);
  if (!first || !last || first.track !== last.track) return DELETE_NEEDS_WORDS;
  if (first.track === "mic" && first.id !== last.id) return DELETE_NEEDS_WORDS;
  const firstWords = wordsOf(first).length;
  const lastWords = wordsOf(last).length;
  if (selection.startWordIndex >= firstWords || selection.endWordIndex >= lastWords || selection.startWordIndex < 0) {
    return DELETE_NEEDS_WORDS;
  }
  if (first.id === last.id && selection.startWordIndex > selection.endWordIndex) return DELETE_NEEDS_WORDS;
  return null;
}

export function joinReason(selection: TranscriptSelection | null, context: SelectionContext): string | null {
  if (!context.meeting || lockedStatuses.has(context.meeting.status)) return NOT_EDITABLE;
  if (!selection || selection.startSegmentId === selection.endSegmentId) return "Select words in two neighbouring sentences to join them";
  const first = context.segments.get(selection.startSegmentId);
  const last = context.segments.get(selection.endSegmentId);
  if (!first || !last || first.track !== "system" || last.track !== "system") {
    return "Only transcript text from other people can be joined";
  }
  const at = context.systemOrder.indexOf(first.id);
  if (at < 0 || context.systemOrder[at + 1] !== last.id) return "Select across just two neighbouring sentences to join them";
  if (first.speaker_id === null || first.speaker_id !== last.speaker_id) return "Only sentences from the same speaker can be joined";
  if (first.assignment !== "human_confirmed" || last.assignment !== "human_confirmed") {
    return "Confirm the speaker on both sentences before joining them";
  }
  return null;
}

/** Why the selection cannot be reassigned, or null. */
export function reassignReason(selection: TranscriptSelection | null): string | null {
  if (!selection) return null;
  if (selection.crossesMic) return MIC_SITS_BETWEEN;
  if (selection.track === "mic") return "Words on your microphone track are always you";
  return null;
}

/** The text of a word range: each word with the gap before it, segments joined by a space. */
export function rangeText(
  rows: readonly SegmentRow[],
  startWordIndex: number,
  endWordIndex: number,
): string {
  const pieces = rows.map((row, index) => {
    const words = displayWords(row.words).map((word) => word.w);
    const from = index === 0 ? startWordIndex : 0;
    const to = index === rows.length - 1 ? endWordIndex : words.length - 1;
    const spaced = spaceWords(words);
    if (from > to || from >= words.length) return "";
    const start = spaced.starts[from];
    const end = spaced.starts[Math.min(to, words.length - 1)] + words[Math.min(to, words.length - 1)].length;
    return spaced.text.slice(start, end);
  });
  return pieces.join(" ").replace(/\s+/gu, " ").trim();
}

/**
 * Which segments a selection from `startId` to `endId` may cover: one segment, a run of
 * system segments with words, or two system segments with only microphone segments between
 * (then only the two ends, crossing the microphone track). Null when none of these.
 */
export function allowedRun(
  order: readonly number[],
  startId: number,
  endId: number,
  rowOf: (id: number) => { track: "mic" | "system"; hasWords: boolean } | undefined,
): { ids: number[]; crossesMic: boolean; run: number[] } | null {
  const from = order.indexOf(startId);
  const to = order.indexOf(endId);
  if (from < 0 || to < 0 || to < from) return null;
  const run = order.slice(from, to + 1);
  if (run.length === 1) return { ids: run, crossesMic: false, run };
  const rows = run.map(rowOf);
  if (rows.some((row) => row === undefined)) return null;
  const systemWithWords = (row: (typeof rows)[number]) => row!.track === "system" && row!.hasWords;
  if (rows.every(systemWithWords)) return { ids: run, crossesMic: false, run };
  if (
    run.length > 2 &&
    systemWithWords(rows[0]) &&
    systemWithWords(rows[rows.length - 1]) &&
    rows.slice(1, -1).every((row) => row!.track === "mic")
  ) {
    return { ids: [startId, endId], crossesMic: true, run };
  }
  return null;
}
