// Voiceprints computed later for confirmed remote segments of meetings that have none.
import { executeWrite, getDatabase } from "../db/LibraryDatabase";
import { nowIso, storedTimeSql } from "../db/time";
import { parameters } from "../meetings/TranscriptEdit";
import { trustedSpan } from "./TrustedSpan";
import { encodeVoiceprint, parseEngineVoiceprint, VOICEPRINT_DIM } from "./Voiceprint";

const MIN_SECONDS = 3.0;

const confirmedLongEnough = (meeting: string) =>
  `s.meeting_id = ${meeting} AND s.track = 'system' AND s.assignment = 'human_confirmed' AND s.speaker_id IS NOT NULL
   AND s.end - s.start >= ${MIN_SECONDS.toFixed(1)}
   AND ${trustedSpan({ meeting: "s.meeting_id", segment: "s.id", start: "s.start", end: "s.end" })}`;

const eligibleMeeting = (alias: string) =>
  `${alias}.status = 'ready' AND ${alias}.audio_deleted_at IS NULL
   AND NOT EXISTS (SELECT 1 FROM embeddings WHERE embeddings.meeting_id = ${alias}.id)`;

export async function listVoiceprintBackfillCandidates(): Promise<number[]> {
  const db = await getDatabase();
  const rows = await db.select<{ id: number }>(
    `SELECT m.id FROM meetings AS m
     WHERE ${eligibleMeeting("m")} AND EXISTS (SELECT 1 FROM segments AS s WHERE ${confirmedLongEnough("m.id")})
     ORDER BY ${storedTimeSql("m.started_at")} DESC, m.id DESC`,
  );
  return rows.map((row) => row.id);
}

export interface BackfillSegment {
  segmentId: number;
  start: number;
  end: number;
}

export async function getVoiceprintBackfillPlan(meetingId: number): Promise<{ eligible: boolean; segments: BackfillSegment[] }> {
  const db = await getDatabase();
  const meeting = await db.select(`SELECT 1 FROM meetings AS m WHERE m.id = $1 AND ${eligibleMeeting("m")}`, [meetingId]);
  if (meeting.length === 0) return { eligible: false, segments: [] };
  const rows = await db.select<{ id: number; start: number; end: number }>(
    `SELECT s.id, s.start, s.end FROM segments AS s WHERE ${confirmedLongEnough("$1")} ORDER BY s.start, s.id`,
    [meetingId],
  );
  const segments = rows.map((row) => ({ segmentId: row.id, start: row.start, end: row.end }));
  return { eligible: segments.length > 0, segments };
}

export async function storeVoiceprintBackfill(
  meetingId: number,
  modelIdEmbedding: string,
  embeddings: ReadonlyArray<BackfillSegment & { embedding: unknown }>,
): Promise<void> {
  if (modelIdEmbedding === "") throw new Error("Embedding model id is required.");
  const vectors = embeddings.map((entry) => {
    const vector = Array.isArray(entry.embedding) && entry.embedding.length === VOICEPRINT_DIM ? parseEngineVoiceprint(entry.embedding) : null;
    if (vector === null) throw new Error(`Invalid embedding for segment ${entry.segmentId}.`);
    return vector;
  });
  const { values, param } = parameters([meetingId, nowIso(), modelIdEmbedding]);
  const statements = embeddings.map((entry, i) => {
    const start = param(entry.start);
    const end = param(entry.end);
    const segment = param(entry.segmentId);
    return `INSERT INTO embeddings (speaker_id, segment_id, vector, dim, model_id, meeting_id, seg_start, seg_end, quality,
        provenance, is_negative, created_at)
      SELECT s.speaker_id, s.id, unhex(${param(encodeVoiceprint(vectors[i]))}), 256, $3, $1, s.start, s.end, s.end - s.start,
        'human_confirmed', 0, $2
      FROM segments AS s
      WHERE s.id = ${segment} AND s.meeting_id = $1 AND s.track = 'system' AND s.start = ${start} AND s.end = ${end}
        AND s.assignment = 'human_confirmed' AND s.speaker_id IS NOT NULL
        AND ${trustedSpan({ meeting: "s.meeting_id", segment: "s.id", start: "s.start", end: "s.end" })}
        AND NOT EXISTS (SELECT 1 FROM embeddings AS e WHERE e.segment_id = s.id AND e.model_id = $3);`;
  });
  statements.push("UPDATE meetings SET model_id_embedding = $3, updated_at = $2 WHERE id = $1;");
  await executeWrite(await getDatabase(), statements, values);
}
