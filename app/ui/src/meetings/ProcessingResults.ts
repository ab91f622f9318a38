// Stores one processing run: replaces the automatic part of a meeting's transcript and
// keeps everything the user did to it, in one transaction.
import { applyDictionary, compileRule, type CompiledRule } from "../dictionary/DictionaryRules";
import { executeWrite, getDatabase, type SqlValue } from "../db/LibraryDatabase";
import { nowIso } from "../db/time";
import { encodeVoiceprint } from "../speakers/Voiceprint";
import { splitAroundProtected, suppressEcho, type ProcessedSegment, type Span } from "./EchoSuppression";
import { parameters } from "./TranscriptEdit";

export type { ProcessedSegment } from "./EchoSuppression";

export interface ProcessingModels {
  modelIdAsr: string;
  modelIdDiar: string;
  modelIdEmbedding: string;
}

export const MIC_SILENCE_DBFS = -58;

const isMicSilence = (segment: ProcessedSegment) =>
  segment.track === "mic" &&
  typeof segment.mic_rms_dbfs === "number" &&
  Number.isFinite(segment.mic_rms_dbfs) &&
  segment.mic_rms_dbfs < MIC_SILENCE_DBFS;

/** Rules as stored; they were validated when they were written. */
export function compileStoredRules(rows: ReadonlyArray<{ source: string; replacement: string }>): CompiledRule[] {
  return rows.map(compileRule);
}

// The rows of the meeting that were there before this run's inserts: a new segment is
// checked against those only, never against rows this run has just written.
const FLOOR = "(SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'processing_floor')";
// The longest of those rows (plus a second): rows that can overlap a span start no
// earlier than this before it, which keeps each check to a short stretch of the index.
const REACH = "(SELECT CAST(value AS REAL) FROM meta WHERE key = 'processing_reach')";

export async function storeProcessed(
  meetingId: number,
  models: ProcessingModels,
  segments: readonly ProcessedSegment[],
): Promise<void> {
  const db = await getDatabase();
  const protectedSpans = await db.select<Span>(
    `SELECT start, end FROM segments
     WHERE meeting_id = $1 AND track = 'mic'
       AND (assignment = 'human_confirmed' OR split_from IS NOT NULL OR manual_words IS NOT NULL
            OR (deleted_at IS NOT NULL AND suppression_reason IS NULL))`,
    [meetingId],
  );
  const ruleRows = await db.select<{ source: string; replacement: string }>(
    "SELECT source, replacement FROM dictionary_rules ORDER BY id",
  );

  const echoed = suppressEcho(segments, isMicSilence);
  const hasMic = echoed.some((segment) => segment.track === "mic");
  const list = splitAroundProtected(echoed, protectedSpans);
  const rules = list.length > 0 ? compileStoredRules(ruleRows) : [];

  const { values, param } = parameters([
    meetingId,
    nowIso(),
    models.modelIdAsr,
    models.modelIdDiar,
    models.modelIdEmbedding,
  ]);
  const automaticLabels =
    "SELECT diar_label FROM segments WHERE meeting_id = $1 AND assignment IN ('unassigned', 'auto') AND diar_label IS NOT NULL";
  const statements = [
    "UPDATE meetings SET model_id_asr = $3, model_id_diar = $4, model_id_embedding = NULLIF($5, ''), updated_at = $2 WHERE id = $1;",
    `DELETE FROM label_candidates WHERE meeting_id = $1 AND diar_label IN (${automaticLabels});`,
    `DELETE FROM assignment_events WHERE meeting_id = $1 AND kind = 'auto' AND diar_label IN (${automaticLabels});`,
    "DELETE FROM embeddings WHERE meeting_id = $1 AND (provenance = 'unassigned' OR (provenance = 'auto_matched' AND is_negative = 0));",
    `DELETE FROM segments WHERE meeting_id = $1
       AND assignment IN ('unassigned', 'auto'${hasMic ? ", 'channel'" : ""})
       AND split_from IS NULL AND manual_words IS NULL
       AND (deleted_at IS NULL OR suppression_reason IS NOT NULL);`,
    "INSERT OR REPLACE INTO meta (key, value) SELECT 'processing_floor', COALESCE(MAX(id), 0) FROM segments;",
    "INSERT OR REPLACE INTO meta (key, value) SELECT 'processing_reach', COALESCE(MAX(end - start), 0) + 1 FROM segments WHERE meeting_id = $1;",
  ];
  // Segments repeated with the same track and bounds in one run are stored once.
  const seen = new Set<string>();
  const stored = list.filter((segment) => {
    const key = `${segment.track === "mic" ? "mic" : "system"} ${segment.start} ${segment.end}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  for (let i = 0; i < stored.length; i += BATCH) statements.push(segmentInsert(stored.slice(i, i + BATCH), rules, param));
  const voiced = models.modelIdEmbedding === "" ? [] : stored.filter((segment) => segment.track === "system" && segment.embedding);
  for (let i = 0; i < voiced.length; i += BATCH) statements.push(voiceprintInsert(voiced.slice(i, i + BATCH), param));
  statements.push("DELETE FROM meta WHERE key IN ('processing_floor', 'processing_reach');");
  await executeWrite(db, statements, values);
}

// Rows go in by batches of one statement each (a statement per row would spend more
// time being compiled than run). A batch's guard sees the rows of earlier statements, not
// its own: the floor check makes both cases the same.
const BATCH = 100;

function segmentInsert(batch: readonly ProcessedSegment[], rules: CompiledRule[], param: (value: SqlValue) => string): string {
  const rows = batch.map((segment, ordinal) => {
    const mic = segment.track === "mic";
    const rawWords = Array.isArray(segment.words) ? segment.words : [];
    const shown = applyDictionary(segment.text, rawWords, rules);
    const reason = segment.suppression_reason ?? (isMicSilence(segment) ? "mic_silence" : null);
    const values: SqlValue[] = [
      ordinal,
      mic ? "mic" : "system",
      segment.start,
      segment.end,
      mic ? null : (segment.diar_label ?? null),
      shown.text,
      JSON.stringify(shown.words),
      shown.replacements,
      segment.text,
      JSON.stringify(rawWords),
      reason,
    ];
    return `(${values.map((value) => param(value)).join(", ")})`;
  });
  // v: ordinal, track, start, end, label, text, words, replacements, raw text, raw words, suppression reason
  return `INSERT INTO segments (meeting_id, track, start, end, speaker_id, diar_label, text, words, dictionary_replacements,
      raw_text, raw_words, assignment, deleted_at, suppression_reason)
    SELECT $1, v.column2, v.column3, v.column4,
      CASE WHEN v.column2 = 'mic' THEN (SELECT id FROM speakers WHERE is_me = 1) END,
      v.column5, v.column6, v.column7, v.column8, v.column9, v.column10,
      CASE WHEN v.column2 = 'mic' THEN 'channel' ELSE 'unassigned' END,
      CASE WHEN v.column11 IS NULL THEN NULL ELSE $2 END, v.column11
    FROM (VALUES ${rows.join(",\n      ")}) AS v
    WHERE NOT EXISTS (
      SELECT 1 FROM segments AS existing
      WHERE existing.meeting_id = $1 AND existing.start >= v.column3 - ${REACH} AND existing.start <= v.column4
        AND existing.track = v.column2 AND existing.id <= ${FLOOR}
        AND ((existing.start = v.column3 AND existing.end = v.column4)
          OR ((existing.assignment IN ('human_confirmed', 'channel') OR existing.split_from IS NOT NULL
               OR existing.manual_words IS NOT NULL OR existing.deleted_at IS NOT NULL)
              AND existing.start < v.column4 AND v.column3 < existing.end)))
    ORDER BY v.column1;`;
}

function voiceprintInsert(batch: readonly ProcessedSegment[], param: (value: SqlValue) => string): string {
  const rows = batch.map(
    (segment, ordinal) =>
      `(${param(ordinal)}, ${param(segment.start)}, ${param(segment.end)}, ${param(encodeVoiceprint(segment.embedding!))})`,
  );
  // v: ordinal, start, end, vector as hex. The voiceprint attaches to the new row, or to a
  // kept confirmed row with exactly these bounds, whose speaker it then confirms.
  return `INSERT INTO embeddings (speaker_id, segment_id, vector, dim, model_id, meeting_id, seg_start, seg_end, quality,
      provenance, is_negative, created_at)
    SELECT s.speaker_id, s.id, unhex(v.column4), 256, $5, $1, s.start, s.end, s.end - s.start,
      CASE WHEN s.assignment = 'human_confirmed' THEN 'human_confirmed' ELSE 'unassigned' END, 0, $2
    FROM (VALUES ${rows.join(",\n      ")}) AS v
    JOIN segments AS s ON s.meeting_id = $1 AND s.track = 'system' AND s.start = v.column2 AND s.end = v.column3
    WHERE s.assignment IN ('unassigned', 'human_confirmed') AND s.deleted_at IS NULL
      AND NOT EXISTS (SELECT 1 FROM segments AS hidden
        WHERE hidden.meeting_id = $1 AND hidden.start >= s.start - ${REACH} AND hidden.start < s.end
          AND hidden.track = 'system' AND hidden.deleted_at IS NOT NULL AND s.start < hidden.end)
      AND NOT EXISTS (SELECT 1 FROM embeddings AS e WHERE e.segment_id = s.id AND e.model_id = $5)
    ORDER BY v.column1;`;
}
