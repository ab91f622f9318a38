// An edit reads what it changes, builds all its statements in memory and commits them
// in one transaction that starts with a guard: when anything it read has changed since,
// the guard's insert of a NULL into meta.value fails and nothing is written.
import { executeWrite, getDatabase, type SqlValue } from "../db/LibraryDatabase";
import { errorText } from "../shared/errors";
import { nowIso } from "../db/time";
import type { MeetingRow, SegmentRow } from "./types";

export const TRANSCRIPT_CHANGED = "Transcript changed. Refresh and select the words again.";

export interface TranscriptEdit {
  meeting: MeetingRow;
  values: SqlValue[];
  /** Appends a value and returns its placeholder ("$4", "$5", ...). */
  param(value: SqlValue): string;
  statements: string[];
  stale: string[];
}

export interface EditResult {
  meetingId: number;
  readyIds: number[];
  occurrences: number;
}

/** The fifteen columns an edit compares with what it read. */
export const comparedColumns = [
  "start",
  "end",
  "speaker_id",
  "diar_label",
  "text",
  "words",
  "raw_text",
  "raw_words",
  "dictionary_replacements",
  "assignment",
  "split_from",
  "manual_text",
  "manual_words",
  "deleted_at",
  "suppression_reason",
] as const;

/** A parameter list with a placeholder maker, starting after `values`. */
export function parameters(values: SqlValue[]): { values: SqlValue[]; param(value: SqlValue): string } {
  return {
    values,
    param(value: SqlValue) {
      values.push(value);
      return `$${values.length}`;
    },
  };
}

export async function beginTranscriptEdit(meetingId: number, expectedUpdatedAt: string): Promise<TranscriptEdit> {
  const db = await getDatabase();
  const [meeting] = await db.select<MeetingRow>("SELECT * FROM meetings WHERE id = $1", [meetingId]);
  if (meeting === undefined) throw new Error("Meeting no longer exists.");
  if (["recording", "paused", "processing", "discarded"].includes(meeting.status)) {
    throw new Error("Wait for processing to finish before editing the transcript.");
  }
  if (meeting.updated_at !== expectedUpdatedAt) throw new Error(TRANSCRIPT_CHANGED);
  const { values, param } = parameters([meetingId, nowIso(), expectedUpdatedAt]);
  return {
    meeting,
    values,
    param,
    statements: [],
    stale: ["NOT EXISTS (SELECT 1 FROM meetings WHERE id = $1 AND updated_at = $3 AND status IN ('ready', 'error'))"],
  };
}

/** EXISTS over the segment `idPlaceholder` of meeting $1, still exactly as `row` was read. */
export function segmentUnchanged(
  edit: Pick<TranscriptEdit, "param">,
  row: Partial<SegmentRow>,
  idPlaceholder: string,
  track?: string,
): string {
  const conditions = [`id = ${idPlaceholder}`, "meeting_id = $1"];
  if (track !== undefined) conditions.push(`track = ${edit.param(track)}`);
  for (const column of comparedColumns) conditions.push(`${column} IS ${edit.param((row[column] ?? null) as SqlValue)}`);
  return `EXISTS (SELECT 1 FROM segments WHERE ${conditions.join(" AND ")})`;
}

export function isGuardFailure(error: unknown, column = "meta.value"): boolean {
  return errorText(error).includes(`NOT NULL constraint failed: ${column}`);
}

export async function commitTranscriptEdit(
  edit: TranscriptEdit,
  occurrences: number,
  readyIds?: number[],
): Promise<EditResult> {
  const db = await getDatabase();
  const statements = [
    `INSERT INTO meta (key, value) SELECT 'transcript_edit_guard', NULL WHERE ${edit.stale.join(" OR ")};`,
    ...edit.statements,
    "UPDATE meetings SET updated_at = $2 WHERE id = $1;",
  ];
  try {
    await executeWrite(db, statements, edit.values);
  } catch (error) {
    if (isGuardFailure(error)) throw new Error(TRANSCRIPT_CHANGED);
    throw error;
  }
  return {
    meetingId: edit.meeting.id,
    readyIds: readyIds ?? (edit.meeting.status === "ready" ? [edit.meeting.id] : []),
    occurrences,
  };
}
