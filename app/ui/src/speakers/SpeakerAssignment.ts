// The user's decisions about who spoke on the system track, and the voiceprint
// bookkeeping that keeps the matcher's evidence truthful.
import { executeWrite, getDatabase, type SqlValue } from "../db/LibraryDatabase";
import { nowIso } from "../db/time";
import { isGuardFailure, parameters, TRANSCRIPT_CHANGED } from "../meetings/TranscriptEdit";
import type { SegmentRow } from "../meetings/types";
import { MATCH_RULE } from "./Voiceprint";

export type SpeakerChoice = number | { newName: string };

export type AssignmentScope =
  | { kind: "label"; label: string }
  | { kind: "segment"; segmentId: number }
  | { kind: "speaker"; speakerId: number }
  | { kind: "segments"; segmentIds: readonly number[] };

export async function resolveSpeakerChoice(choice: SpeakerChoice): Promise<number | string> {
  if (typeof choice === "number") {
    const db = await getDatabase();
    const rows = await db.select("SELECT id FROM speakers WHERE id = $1 AND is_me = 0", [choice]);
    if (rows.length === 0) throw new Error("Choose an existing remote speaker.");
    return choice;
  }
  const name = choice.newName.trim();
  if (name === "") throw new Error("Enter a speaker name.");
  return name;
}

/** The target speaker in SQL, and the statement that creates it when it is new. */
export function targetSpeaker(resolved: number | string, placeholder: string): { target: string; create: string[] } {
  return typeof resolved === "number"
    ? { target: placeholder, create: [] }
    : {
        target: "(SELECT MAX(id) FROM speakers)",
        create: [`INSERT INTO speakers (display_name, is_me, created_at, updated_at) VALUES (${placeholder}, 0, $2, $2);`],
      };
}

/** The scope's system segments of meeting $1, as a condition on `alias`. */
function scopeCondition(scope: AssignmentScope, param: (value: SqlValue) => string, alias = "segments"): string {
  const base = `${alias}.meeting_id = $1 AND ${alias}.track = 'system'`;
  switch (scope.kind) {
    case "label":
      return `${base} AND ${alias}.diar_label = ${param(scope.label)}`;
    case "segment":
      return `${base} AND ${alias}.id = ${param(scope.segmentId)}`;
    case "speaker":
      return `${base} AND ${alias}.speaker_id = ${param(scope.speakerId)}`;
    case "segments":
      return `${base} AND ${alias}.id IN (${scope.segmentIds.map((id) => param(id)).join(", ")})`;
  }
}

interface AutoRow {
  diar_label: string | null;
  speaker_id: number;
  assignment: string;
  score: number | null;
  rule: string | null;
}

async function assignedRows(
  meetingId: number,
  scope: AssignmentScope,
  assignments: string[],
): Promise<AutoRow[]> {
  const { values, param } = parameters([meetingId]);
  const condition = scopeCondition(scope, param, "s");
  const kinds = assignments.map((kind) => param(kind)).join(", ");
  return (await getDatabase()).select<AutoRow>(
    `SELECT DISTINCT s.diar_label, s.speaker_id, s.assignment, e.score, e.rule
     FROM segments AS s
     LEFT JOIN assignment_events AS e ON e.meeting_id = s.meeting_id AND e.diar_label = s.diar_label AND e.kind = 'auto'
     WHERE ${condition} AND s.assignment IN (${kinds}) AND s.speaker_id IS NOT NULL`,
    values,
  );
}

const carried = (row: AutoRow, param: (value: SqlValue) => string) => ({
  score: param(row.score ?? 0),
  rule: param(row.rule ?? MATCH_RULE),
});

/** The event a label gets when the user settles an automatic match (none without a label). */
export function settleEvent(
  row: AutoRow,
  target: string,
  sameSpeaker: boolean,
  param: (value: SqlValue) => string,
): string | null {
  if (row.diar_label === null) return null;
  const label = param(row.diar_label);
  const { score, rule } = carried(row, param);
  if (sameSpeaker) {
    return `INSERT INTO assignment_events (meeting_id, diar_label, speaker_id, score, rule, kind, corrected_from, created_at)
      SELECT $1, ${label}, ${target}, ${score}, ${rule}, 'review_accept', NULL, $2
      WHERE NOT EXISTS (SELECT 1 FROM assignment_events WHERE meeting_id = $1 AND diar_label = ${label} AND kind = 'review_accept');`;
  }
  return `INSERT INTO assignment_events (meeting_id, diar_label, speaker_id, score, rule, kind, corrected_from, created_at)
    VALUES ($1, ${label}, ${target}, ${score}, ${rule}, 'correction', ${param(row.speaker_id)}, $2);`;
}

const voiceprintColumns = "vector, dim, model_id, meeting_id, seg_start, seg_end, quality";

/**
 * Positive copies for `target` of the negative automatic voiceprints of `segments`, run
 * once no other speaker's automatic match is left positive there. A vector that already
 * has a positive row on its segment gets no second one, so a correction of a correction
 * never counts the same evidence twice.
 */
export function confirmedCopies(segments: string, target: string): string {
  return `INSERT INTO embeddings (speaker_id, segment_id, ${voiceprintColumns}, provenance, is_negative, created_at)
    SELECT ${target}, n.segment_id, n.vector, n.dim, n.model_id, n.meeting_id, n.seg_start, n.seg_end, n.quality, 'human_confirmed', 0, $2
    FROM embeddings AS n
    WHERE n.segment_id IN (${segments}) AND n.provenance = 'auto_matched' AND n.is_negative = 1 AND n.speaker_id <> ${target}
      AND NOT EXISTS (SELECT 1 FROM embeddings AS p
        WHERE p.segment_id = n.segment_id AND p.is_negative = 0 AND p.model_id = n.model_id AND p.vector = n.vector);`;
}

export async function assignSpeaker(meetingId: number, scope: AssignmentScope, choice: SpeakerChoice): Promise<void> {
  const resolved = await resolveSpeakerChoice(choice);
  const autoRows = await assignedRows(meetingId, scope, ["auto"]);
  const { values, param } = parameters([meetingId, nowIso(), resolved]);
  const { target, create } = targetSpeaker(resolved, "$3");
  const scoped = `SELECT id FROM segments WHERE ${scopeCondition(scope, param)}`;
  const statements: string[] = [];
  if (scope.kind === "segment" || scope.kind === "segments") {
    const ids = scope.kind === "segment" ? [scope.segmentId] : scope.segmentIds;
    statements.push(
      `INSERT INTO meta (key, value) SELECT 'transcript_edit_guard', NULL
       WHERE (SELECT COUNT(*) FROM segments WHERE meeting_id = $1 AND deleted_at IS NULL
              AND id IN (${ids.map((id) => param(id)).join(", ")})) <> ${new Set(ids).size};`,
    );
  }
  statements.push(
    ...create,
    "UPDATE meetings SET updated_at = $2 WHERE id = $1;",
    `UPDATE embeddings SET is_negative = 1 WHERE segment_id IN (${scoped}) AND provenance = 'auto_matched' AND speaker_id <> ${target};`,
    confirmedCopies(scoped, target),
    `UPDATE embeddings SET provenance = 'human_confirmed' WHERE segment_id IN (${scoped}) AND provenance = 'auto_matched' AND speaker_id = ${target};`,
    `UPDATE embeddings SET speaker_id = ${target}, provenance = 'human_confirmed'
     WHERE segment_id IN (${scoped}) AND provenance IN ('unassigned', 'human_confirmed');`,
    `UPDATE segments SET speaker_id = ${target}, assignment = 'human_confirmed' WHERE ${scopeCondition(scope, param)};`,
  );
  for (const row of autoRows) {
    const event = settleEvent(row, target, typeof resolved === "number" && row.speaker_id === resolved, param);
    if (event !== null) statements.push(event);
  }
  try {
    await executeWrite(await getDatabase(), statements, values);
  } catch (error) {
    if (isGuardFailure(error)) throw new Error(TRANSCRIPT_CHANGED);
    throw error;
  }
}

export async function assignLabel(meetingId: number, label: string, choice: SpeakerChoice): Promise<void> {
  const rows = await (await getDatabase()).select(
    "SELECT 1 FROM segments WHERE meeting_id = $1 AND track = 'system' AND diar_label = $2 AND deleted_at IS NULL LIMIT 1",
    [meetingId, label],
  );
  if (rows.length === 0) throw new Error("This remote speaker label no longer exists.");
  await assignSpeaker(meetingId, { kind: "label", label }, choice);
}

export async function assignSegment(segmentId: number, choice: SpeakerChoice): Promise<number> {
  const [row] = await (await getDatabase()).select<SegmentRow>("SELECT * FROM segments WHERE id = $1", [segmentId]);
  if (row === undefined || row.track !== "system") throw new Error("Only a remote segment can be reassigned.");
  if (row.deleted_at !== null) throw new Error(TRANSCRIPT_CHANGED);
  await assignSpeaker(row.meeting_id, { kind: "segment", segmentId }, choice);
  return row.meeting_id;
}

export async function assignSegments(meetingId: number, segmentIds: readonly number[], choice: SpeakerChoice): Promise<void> {
  if (segmentIds.length === 0) throw new Error("Choose at least one segment.");
  await assignSpeaker(meetingId, { kind: "segments", segmentIds }, choice);
}

export async function reassignSpeakerInMeeting(meetingId: number, speakerId: number, choice: SpeakerChoice): Promise<void> {
  const rows = await (await getDatabase()).select<{ track: string; is_me: number }>(
    `SELECT s.track, sp.is_me FROM segments AS s JOIN speakers AS sp ON sp.id = s.speaker_id
     WHERE s.meeting_id = $1 AND s.speaker_id = $2 AND s.deleted_at IS NULL`,
    [meetingId, speakerId],
  );
  if (rows.length === 0 || rows.some((row) => row.is_me === 1)) throw new Error("Only a remote speaker can be reassigned.");
  if (!rows.some((row) => row.track === "system")) throw new Error("This speaker has no remote segments in the meeting.");
  await assignSpeaker(meetingId, { kind: "speaker", speakerId }, choice);
}

export async function unassignSpeaker(
  meetingId: number,
  scope: AssignmentScope,
): Promise<{ speakerIds: number[]; resetAuto: boolean }> {
  if (scope.kind === "segments" && scope.segmentIds.length === 0) throw new Error("Choose at least one segment.");
  const assigned = await assignedRows(meetingId, scope, ["auto", "human_confirmed"]);
  if (assigned.length === 0) return { speakerIds: [], resetAuto: false };
  const { values, param } = parameters([meetingId, nowIso()]);
  const scoped = `SELECT id FROM segments WHERE ${scopeCondition(scope, param)}`;
  const autoSegments = `SELECT id FROM segments WHERE ${scopeCondition(scope, param)} AND assignment = 'auto'`;
  const statements = [
    "UPDATE meetings SET updated_at = $2 WHERE id = $1;",
    `INSERT INTO embeddings (speaker_id, segment_id, ${voiceprintColumns}, provenance, is_negative, created_at)
     SELECT speaker_id, segment_id, ${voiceprintColumns}, 'auto_matched', 1, $2 FROM embeddings
     WHERE segment_id IN (${autoSegments}) AND provenance = 'auto_matched' AND is_negative = 0 AND speaker_id IS NOT NULL;`,
  ];
  const seen = new Set<string>();
  for (const row of assigned) {
    const key = `${row.diar_label}\u0000${row.speaker_id}`;
    if (row.diar_label === null || seen.has(key)) continue;
    seen.add(key);
    const { score, rule } = carried(row, param);
    statements.push(
      `INSERT INTO assignment_events (meeting_id, diar_label, speaker_id, score, rule, kind, corrected_from, created_at)
       VALUES ($1, ${param(row.diar_label)}, ${param(row.speaker_id)}, ${score}, ${rule}, 'unassign', NULL, $2);`,
    );
  }
  statements.push(
    `UPDATE embeddings SET speaker_id = NULL, provenance = 'unassigned', is_negative = 0
     WHERE segment_id IN (${scoped}) AND (provenance = 'human_confirmed' OR (provenance = 'auto_matched' AND is_negative = 0));`,
    `UPDATE segments SET speaker_id = NULL, assignment = 'unassigned' WHERE ${scopeCondition(scope, param)};`,
  );
  await executeWrite(await getDatabase(), statements, values);
  return {
    speakerIds: [...new Set(assigned.map((row) => row.speaker_id))],
    resetAuto: assigned.some((row) => row.assignment === "auto"),
  };
}
