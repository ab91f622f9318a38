// The user's corrections of the transcript: correct, delete and restore words and
// segments, join two confirmed neighbours. Each is one guarded transaction.
import { compileRules, type CompiledRules, type RuleInput } from "../dictionary/DictionaryRules";
import { listRules, ruleInsert } from "../dictionary/DictionaryStore";
import { fold } from "../dictionary/Folding";
import { planTargetedReplay, readyMeetings, type ReplayProgress } from "../dictionary/DictionaryReplay";
import { executeWrite, getDatabase } from "../db/LibraryDatabase";
import { nowIso } from "../db/time";
import { displayedText } from "./DisplayedText";
import { listDeletedText, listVisibleSegments } from "./MeetingStore";
import { orderSegments } from "./SegmentOrder";
import {
  applyPieces,
  changed,
  cutRanges,
  editContext,
  makePiece,
  type EditContext,
  type Piece,
  type Range,
} from "./SegmentPieces";
import {
  beginTranscriptEdit,
  commitTranscriptEdit,
  isGuardFailure,
  parameters,
  segmentUnchanged,
  TRANSCRIPT_CHANGED,
  type EditResult,
  type TranscriptEdit,
} from "./TranscriptEdit";
import type { MeetingRow, SegmentRow } from "./types";
import { joinWords, validWords, type Word } from "./Words";

export interface WordSpan {
  startSegmentId: number;
  endSegmentId: number;
  startWordIndex: number;
  endWordIndex: number;
}

export interface EditRequest {
  meetingId: number;
  span: WordSpan;
  expectedUpdatedAt: string;
}

export async function compiledRules(): Promise<CompiledRules> {
  return compileRules(await listRules());
}

export interface AffectedSegment {
  row: SegmentRow;
  range: Range;
}

/** The visible segments from the span's start to its end, each with its selected words. */
export function resolveSpan(visible: readonly SegmentRow[], span: WordSpan): AffectedSegment[] {
  const ordered = orderSegments(visible);
  const first = ordered.findIndex((row) => row.id === span.startSegmentId);
  const last = ordered.findIndex((row) => row.id === span.endSegmentId);
  if (first < 0 || last < first) throw changed();
  return ordered.slice(first, last + 1).map((row, index, rows) => {
    const words = validWords(row.words);
    if (words === null) throw changed();
    const from = index === 0 ? span.startWordIndex : 0;
    const to = index === rows.length - 1 ? span.endWordIndex : words.length - 1;
    return { row, range: [from, to] };
  });
}

const sameWord = (a: Word, b: Word) => a.w.normalize("NFC") === b.w.normalize("NFC");

function matchesIn(words: readonly Word[], target: readonly Word[], offset: number): Range[] {
  const found: Range[] = [];
  for (let i = 0; i + target.length <= words.length; ) {
    if (target.every((word, k) => sameWord(words[i + k], word))) {
      found.push([offset + i, offset + i + target.length - 1]);
      i += target.length;
    } else {
      i++;
    }
  }
  return found;
}

/** Segment id → the ranges where the selected words occur again (the selection included). */
export function findOccurrences(visible: readonly SegmentRow[], selection: AffectedSegment): Map<number, Range[]> {
  const selectedWords = validWords(selection.row.words) ?? [];
  const target = selectedWords.slice(selection.range[0], selection.range[1] + 1);
  const occurrences = new Map<number, Range[]>();
  for (const row of orderSegments(visible)) {
    const words = validWords(row.words);
    if (words === null || validWords(row.raw_words) === null) continue;
    let ranges: Range[];
    if (row.id === selection.row.id) {
      const [from, to] = selection.range;
      ranges = [...matchesIn(words.slice(0, from), target, 0), [from, to], ...matchesIn(words.slice(to + 1), target, to + 1)];
    } else {
      ranges = matchesIn(words, target, 0);
    }
    if (ranges.length > 0) occurrences.set(row.id, ranges);
  }
  return occurrences;
}

function singleSelection(visible: readonly SegmentRow[], span: WordSpan): AffectedSegment | null {
  if (span.startSegmentId !== span.endSegmentId) return null;
  const row = visible.find((candidate) => candidate.id === span.startSegmentId);
  const words = row ? validWords(row.words) : null;
  const { startWordIndex: from, endWordIndex: to } = span;
  if (!row || words === null || !Number.isInteger(from) || !Number.isInteger(to) || from < 0 || to < from || to >= words.length) {
    return null;
  }
  return { row, range: [from, to] };
}

/** How often the selected words occur in the meeting's visible segments, the selection included. */
export function countOccurrences(meeting: { segments: readonly SegmentRow[] }, span: WordSpan): number {
  const selection = singleSelection(meeting.segments, span);
  if (selection === null) return 0;
  let count = 0;
  for (const ranges of findOccurrences(meeting.segments, selection).values()) count += ranges.length;
  return count;
}

export async function correctWords(
  request: EditRequest,
  replacementText: string,
  options: { scope?: "meeting" | "selection"; addToDictionary?: boolean } = {},
  progress?: ReplayProgress,
): Promise<EditResult> {
  const replacement = replacementText.normalize("NFC").trim();
  if (replacement === "") throw new Error("Replacement cannot be blank.");
  if (/[\t\r\n]/.test(replacement)) throw new Error("Replacement cannot contain tabs or newlines.");
  if (request.span.startSegmentId !== request.span.endSegmentId) throw new Error("Select words within one segment to correct.");
  const edit = await beginTranscriptEdit(request.meetingId, request.expectedUpdatedAt);
  const visible = await listVisibleSegments(request.meetingId);
  const stored = await listRules();
  // What the user saw was derived with the stored rules; the pieces are shown with the
  // rules as they will be (a rule added here included).
  const current = compileRules(stored);
  let rules = current;
  const selection = singleSelection(visible, request.span);
  if (selection === null) throw changed();
  const context = editContext(selection.row, current);
  const selectedText = joinWords(context.words.slice(selection.range[0], selection.range[1] + 1));
  if (replacement === selectedText) throw new Error("Replacement is unchanged.");

  const occurrences =
    options.scope === "meeting" ? findOccurrences(visible, selection) : new Map([[selection.row.id, [selection.range]]]);
  let readyIds: number[] | undefined;
  if (options.addToDictionary) {
    const existing = stored.find((rule) => fold(rule.source) === fold(selectedText));
    if (existing !== undefined && existing.replacement !== replacement) {
      throw new Error(`The dictionary already has a different replacement for "${selectedText}".`);
    }
    if (existing === undefined) {
      const rule: RuleInput = { source: selectedText, replacement };
      rules = compileRules([...stored, rule]);
      edit.stale.push(`EXISTS (SELECT 1 FROM dictionary_rules WHERE normalized_source = ${edit.param(fold(selectedText))})`);
      edit.statements.push(ruleInsert(rule, edit.param, "$2"));
      const replay = await planTargetedReplay([selectedText], rules, {
        param: edit.param,
        now: edit.values[1] as string,
        exclude: new Set(occurrences.keys()),
        progress,
      });
      edit.statements.push(...replay.statements);
      const ready = new Set(await readyMeetings(replay.meetingIds));
      if (edit.meeting.status === "ready") ready.add(edit.meeting.id);
      readyIds = [...ready].sort((a, b) => a - b);
    }
  }

  let count = 0;
  for (const row of visible) {
    const ranges = occurrences.get(row.id);
    if (ranges === undefined) continue;
    const segment = { ...(row.id === selection.row.id ? context : editContext(row, current)), rules };
    const pieces = cutRanges(segment, ranges).map((piece) =>
      makePiece(segment, piece, piece.selected ? { manual: replacement } : "rederive"),
    );
    applyPieces(edit, row, pieces, pieces.findIndex((piece) => piece.selected), false);
    count += ranges.length;
  }
  return commitTranscriptEdit(edit, count, readyIds);
}

/** A stale condition: not all `ids` of the meeting are still visible. */
export function notAllVisible(edit: Pick<TranscriptEdit, "param">, ids: readonly number[]): string {
  const list = ids.map((id) => edit.param(id)).join(", ");
  return `(SELECT COUNT(*) FROM segments WHERE meeting_id = $1 AND deleted_at IS NULL AND id IN (${list})) <> ${ids.length}`;
}

function cutForDeletion(context: EditContext, range: Range): Piece[] {
  return cutRanges(context, [range]).map((piece) => makePiece(context, piece, "keep"));
}

export async function deleteWords(request: EditRequest): Promise<EditResult> {
  const edit = await beginTranscriptEdit(request.meetingId, request.expectedUpdatedAt);
  const visible = await listVisibleSegments(request.meetingId);
  const affected = resolveSpan(visible, request.span);
  const track = affected[0].row.track;
  if (affected.some((segment) => segment.row.track !== track) || (track === "mic" && affected.length > 1)) throw changed();
  const rules = await compiledRules();
  for (const { row, range } of affected) {
    const pieces = cutForDeletion(editContext(row, rules), range);
    applyPieces(edit, row, pieces, pieces.findIndex((piece) => piece.selected), true);
  }
  edit.stale.push(notAllVisible(edit, affected.map((segment) => segment.row.id)));
  return commitTranscriptEdit(edit, affected.length);
}

function segmentIds(ids: readonly number[]): number[] {
  if (ids.length === 0 || !ids.every((id) => Number.isInteger(id))) throw changed();
  return [...new Set(ids)];
}

export async function deleteSegments(meetingId: number, ids: readonly number[], expectedUpdatedAt: string): Promise<EditResult> {
  const unique = segmentIds(ids);
  const edit = await beginTranscriptEdit(meetingId, expectedUpdatedAt);
  const visible = new Set((await listVisibleSegments(meetingId)).map((row) => row.id));
  if (!unique.every((id) => visible.has(id))) throw changed();
  edit.stale.push(notAllVisible(edit, unique));
  edit.statements.push(
    `UPDATE segments SET deleted_at = $2, split_from = COALESCE(split_from, id)
     WHERE meeting_id = $1 AND id IN (${unique.map((id) => edit.param(id)).join(", ")});`,
  );
  return commitTranscriptEdit(edit, unique.length);
}

export async function restoreSegments(meetingId: number, ids: readonly number[], expectedUpdatedAt: string): Promise<EditResult> {
  const unique = segmentIds(ids);
  const hidden = new Map((await listDeletedText(meetingId)).segments.map((row) => [row.id, row]));
  if (!unique.every((id) => hidden.has(id))) throw new Error("This deleted text was already restored or no longer exists.");
  const edit = await beginTranscriptEdit(meetingId, expectedUpdatedAt);
  const rules = await compiledRules();
  for (const id of unique) {
    const row = hidden.get(id)!;
    const placeholder = edit.param(id);
    edit.stale.push(`NOT ${segmentUnchanged(edit, row, placeholder)}`);
    const shown = displayedText(row, rules);
    edit.statements.push(
      `UPDATE segments SET deleted_at = NULL, suppression_reason = NULL, split_from = COALESCE(split_from, id),
        text = ${edit.param(shown.text)}, words = ${edit.param(JSON.stringify(shown.words))},
        dictionary_replacements = ${edit.param(shown.replacements)}
       WHERE id = ${placeholder};`,
    );
  }
  return commitTranscriptEdit(edit, unique.length);
}

const NOT_ADJACENT = "Choose two adjacent confirmed segments from the same speaker.";

/** Joins segment B into the confirmed segment A it directly follows. */
export async function mergeSegments(aId: number, bId: number): Promise<number> {
  const db = await getDatabase();
  const found = await db.select<SegmentRow>("SELECT * FROM segments WHERE id IN ($1, $2)", [aId, bId]);
  const a = found.find((row) => row.id === aId);
  const b = found.find((row) => row.id === bId);
  if (
    a === undefined ||
    b === undefined ||
    aId === bId ||
    a.meeting_id !== b.meeting_id ||
    a.track !== "system" ||
    b.track !== "system" ||
    a.assignment !== "human_confirmed" ||
    b.assignment !== "human_confirmed" ||
    a.speaker_id === null ||
    b.speaker_id !== a.speaker_id ||
    a.deleted_at !== null ||
    b.deleted_at !== null
  ) {
    throw new Error(NOT_ADJACENT);
  }
  const order = await db.select<{ id: number }>(
    "SELECT id FROM segments WHERE meeting_id = $1 AND track = 'system' ORDER BY start, id",
    [a.meeting_id],
  );
  const position = order.findIndex((row) => row.id === aId);
  if (order[position + 1]?.id !== bId) throw new Error(NOT_ADJACENT);
  const [meeting] = await db.select<MeetingRow>("SELECT * FROM meetings WHERE id = $1", [a.meeting_id]);
  if (meeting === undefined) throw new Error(NOT_ADJACENT);

  const rules = await compiledRules();
  const first = editContext(a, rules);
  const second = editContext(b, rules);
  const rawWords = [...first.rawWords, ...second.rawWords];
  const manual = first.manual || second.manual;
  const manualWords = manual ? [...first.words, ...second.words] : null;
  const joinedFields = {
    raw_text: joinWords(rawWords),
    raw_words: JSON.stringify(rawWords),
    manual_text: manualWords === null ? null : joinWords(manualWords),
    manual_words: manualWords === null ? null : JSON.stringify(manualWords),
    text: null,
    words: null,
  };
  const shown = displayedText(joinedFields, rules);
  const joined: SegmentRow = {
    ...a,
    ...joinedFields,
    start: Math.min(a.start, b.start),
    end: Math.max(a.end, b.end),
    diar_label: a.diar_label === b.diar_label ? a.diar_label : null,
    confidence: a.confidence === b.confidence ? a.confidence : null,
    text: shown.text,
    words: JSON.stringify(shown.words),
    dictionary_replacements: shown.replacements,
  };
  editContext(joined, rules);

  const { values, param } = parameters([
    meeting.id,
    nowIso(),
    aId,
    bId,
    joined.start,
    joined.end,
    joined.speaker_id,
    joined.diar_label,
    joined.text,
    joined.words,
    joined.raw_text,
    joined.raw_words,
    joined.dictionary_replacements,
    joined.confidence,
    joined.manual_text,
    joined.manual_words,
    meeting.updated_at,
  ]);
  const guard = {
    param,
    stale: [
      "NOT EXISTS (SELECT 1 FROM meetings WHERE id = $1 AND updated_at = $17 AND status IN ('ready', 'error'))",
    ],
  };
  guard.stale.push(`NOT ${segmentUnchanged(guard, a, "$3")}`, `NOT ${segmentUnchanged(guard, b, "$4")}`);
  try {
    await executeWrite(
      db,
      [
        `INSERT INTO meta (key, value) SELECT 'transcript_edit_guard', NULL WHERE ${guard.stale.join(" OR ")};`,
        "UPDATE embeddings SET segment_id = NULL WHERE segment_id IN ($3, $4);",
        `UPDATE segments SET start = $5, end = $6, speaker_id = $7, diar_label = $8, text = $9, words = $10, raw_text = $11,
           raw_words = $12, dictionary_replacements = $13, confidence = $14, manual_text = $15, manual_words = $16,
           assignment = 'human_confirmed', split_from = NULL
         WHERE id = $3;`,
        "DELETE FROM segments WHERE id = $4 AND meeting_id = $1 AND track = 'system';",
        "UPDATE meetings SET updated_at = $2 WHERE id = $1;",
      ],
      values,
    );
  } catch (error) {
    if (isGuardFailure(error)) throw new Error(TRANSCRIPT_CHANGED);
    throw error;
  }
  return meeting.id;
}
