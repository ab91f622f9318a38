// The transcript as the meeting view draws it: speaker blocks of paragraphs of segments,
// deleted text in place (struck through, long runs collapsed), each segment's words with
// the spacing the display text uses.
import { transcriptBlocks } from "../exports/TranscriptBlocks";
import type { DetailSegment, SegmentRow, SpeakerRow } from "../meetings/types";
import { displayWords, type Word } from "../meetings/Words";
import { spaceWords, type SpacedWords } from "./WordGap";

export type ViewSegmentRow = SegmentRow & Partial<Pick<DetailSegment, "auto_match_score" | "auto_match_rule">>;

export interface ViewSegment {
  row: ViewSegmentRow;
  deleted: boolean;
  words: Word[];
  /** The segment's display text: its words spaced, or its stored text without words. */
  display: SpacedWords;
}

export interface ViewParagraph {
  start: number;
  segments: ViewSegment[];
}

export interface ViewBlock {
  /** The first segment's id. */
  id: number;
  start: number;
  name: string;
  track: "mic" | "system";
  segments: ViewSegment[];
  paragraphs: ViewParagraph[];
  allDeleted: boolean;
}

export const COLLAPSE_WORDS = 40;

export function viewSegment(row: ViewSegmentRow): ViewSegment {
  const words = displayWords(row.words);
  const display = words.length > 0 ? spaceWords(words.map((word) => word.w)) : { text: row.text ?? "", starts: [], gaps: [] };
  return { row, deleted: row.deleted_at !== null, words, display };
}

/** Visible segments and deleted (not hidden) ones, as blocks in display order. */
export function buildTranscript(
  visible: readonly ViewSegmentRow[],
  deleted: readonly ViewSegmentRow[],
  speakers: ReadonlyArray<Pick<SpeakerRow, "id" | "display_name">>,
): ViewBlock[] {
  const rows = [...visible, ...deleted.filter((row) => row.suppression_reason === null)];
  const views = new Map(rows.map((row) => [row.id, viewSegment(row)]));
  return transcriptBlocks(rows, speakers).map((block) => {
    const segments = block.segments.map((row) => views.get(row.id)!);
    return {
      id: block.segments[0].id,
      start: block.start,
      name: block.name,
      track: block.track,
      segments,
      paragraphs: block.paragraphs.map((paragraph) => ({
        start: paragraph.start,
        segments: paragraph.segments.map((row) => views.get(row.id)!),
      })),
      allDeleted: segments.every((segment) => segment.deleted),
    };
  });
}

const wordCount = (segment: ViewSegment) =>
  segment.words.length > 0 ? segment.words.length : segment.display.text.split(/\s+/u).filter((w) => w !== "").length;

export interface DeletedRun {
  ids: number[];
  words: number;
}

/** Runs of consecutive deleted segments of more than 40 words, keyed by their first id. */
export function collapsibleRuns(block: ViewBlock): Map<number, DeletedRun> {
  const runs = new Map<number, DeletedRun>();
  let current: DeletedRun | null = null;
  const close = () => {
    if (current && current.words > COLLAPSE_WORDS) runs.set(current.ids[0], current);
    current = null;
  };
  for (const segment of block.segments) {
    if (!segment.deleted) {
      close();
      continue;
    }
    current ??= { ids: [], words: 0 };
    current.ids.push(segment.row.id);
    current.words += wordCount(segment);
  }
  close();
  return runs;
}

/** Segment ids hidden behind a collapsed run's chip (every run member but the first). */
export function hiddenByRuns(blocks: readonly ViewBlock[], expanded: ReadonlySet<number>): Set<number> {
  const hidden = new Set<number>();
  for (const block of blocks) {
    for (const [first, run] of collapsibleRuns(block)) {
      if (expanded.has(first)) continue;
      for (const id of run.ids.slice(1)) hidden.add(id);
    }
  }
  return hidden;
}

/** The runs (by first id) whose chip is shown instead of their text. */
export function collapsedRuns(blocks: readonly ViewBlock[], expanded: ReadonlySet<number>): Map<number, DeletedRun> {
  const collapsed = new Map<number, DeletedRun>();
  for (const block of blocks) {
    for (const [first, run] of collapsibleRuns(block)) if (!expanded.has(first)) collapsed.set(first, run);
  }
  return collapsed;
}
