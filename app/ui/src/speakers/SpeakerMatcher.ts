// Recognises returning remote speakers by comparing each unassigned label's voiceprints
// with the trusted voiceprints of every known speaker.
import { executeWrite, getDatabase } from "../db/LibraryDatabase";
import { nowIso } from "../db/time";
import { parameters } from "../meetings/TranscriptEdit";
import type { Settings } from "../settings/Settings";
import { trustedEmbedding } from "./TrustedSpan";
import { MATCH_RULE, medianOfPerEmbeddingMax, tryDecodeVoiceprint, voiceprintNorm } from "./Voiceprint";

export interface MatchOptions {
  enabled: boolean;
  autoBand: number;
  reviewBand: number;
  minMeetings: number;
  minVoiceprints: number;
  /** Label → speakers this meeting's corrections rule out. */
  blocked?: ReadonlyMap<string, ReadonlySet<number>>;
}

export function matchOptionsFrom(
  settings: Pick<
    Settings,
    | "speakerMatchAutoEnabled"
    | "speakerMatchAuto"
    | "speakerMatchReview"
    | "speakerMatchMinMeetings"
    | "speakerMatchMinVoiceprints"
  >,
): MatchOptions {
  return {
    enabled: settings.speakerMatchAutoEnabled,
    autoBand: settings.speakerMatchAuto,
    reviewBand: settings.speakerMatchReview,
    minMeetings: settings.speakerMatchMinMeetings,
    minVoiceprints: settings.speakerMatchMinVoiceprints,
  };
}

export interface TrustedVoiceprint {
  id: number;
  speaker_id: number;
  meeting_id: number;
  vector: Float32Array;
  display_name: string;
}

export interface Candidate {
  speakerId: number;
  score: number;
  trustedMeetings: number;
  trustedVoiceprints: number;
  passesEvidenceGate: boolean;
  correctedBefore: boolean;
}

export interface LabelDecision {
  label: string;
  status: "auto" | "review" | "unassigned";
  speakerId?: number;
  score?: number;
  candidates: Candidate[];
  rule: typeof MATCH_RULE;
}

type Vector = ArrayLike<number>;

const trustedCondition = `e.provenance = 'human_confirmed' AND e.speaker_id IS NOT NULL AND sp.is_me = 0 AND e.is_negative = 0
  AND e.dim = 256 AND e.meeting_id IS NOT NULL AND ${trustedEmbedding("e")}`;

export async function loadTrustedVoiceprints(modelId?: string): Promise<TrustedVoiceprint[]> {
  const db = await getDatabase();
  const rows = await db.select<{ id: number; speaker_id: number; meeting_id: number; vector: number[]; display_name: string }>(
    `SELECT e.id, e.speaker_id, e.meeting_id, e.vector, sp.display_name
     FROM embeddings AS e JOIN speakers AS sp ON sp.id = e.speaker_id
     WHERE ${trustedCondition}${modelId === undefined ? "" : " AND e.model_id = $1"}
     ORDER BY e.id`,
    modelId === undefined ? [] : [modelId],
  );
  const out: TrustedVoiceprint[] = [];
  for (const row of rows) {
    const vector = tryDecodeVoiceprint(row.vector);
    if (vector !== null) out.push({ ...row, vector });
  }
  return out;
}

function groupBy<T, K>(items: readonly T[], key: (item: T) => K): Map<K, T[]> {
  const groups = new Map<K, T[]>();
  for (const item of items) {
    const group = groups.get(key(item));
    if (group) group.push(item);
    else groups.set(key(item), [item]);
  }
  return groups;
}

export function matchLabels(
  queries: ReadonlyArray<{ label: string; vector: Vector }>,
  trusted: ReadonlyArray<{ speakerId: number; meetingId: number; vector: Vector }>,
  options: MatchOptions,
): LabelDecision[] {
  const speakers = groupBy(trusted, (row) => row.speakerId);
  return [...groupBy(queries, (query) => query.label)].map(([label, labelQueries]) => {
    const vectors = labelQueries.map((query) => query.vector);
    const blocked = options.blocked?.get(label);
    const scored: Candidate[] = [...speakers].map(([speakerId, rows]) => {
      const trustedMeetings = new Set(rows.map((row) => row.meetingId)).size;
      return {
        speakerId,
        score: medianOfPerEmbeddingMax(
          vectors,
          rows.map((row) => row.vector),
        ),
        trustedMeetings,
        trustedVoiceprints: rows.length,
        passesEvidenceGate: trustedMeetings >= options.minMeetings && rows.length >= options.minVoiceprints,
        correctedBefore: blocked?.has(speakerId) ?? false,
      };
    });
    scored.sort((a, b) => b.score - a.score || a.speakerId - b.speakerId);
    const candidates = scored.filter((candidate) => candidate.score >= options.reviewBand).slice(0, 2);
    const top = scored[0];
    const decision: LabelDecision = { label, status: "unassigned", candidates, rule: MATCH_RULE };
    if (top === undefined) return decision;
    if (options.enabled && top.score >= options.autoBand && top.passesEvidenceGate && !top.correctedBefore) {
      return { ...decision, status: "auto", speakerId: top.speakerId, score: top.score };
    }
    return top.score >= options.reviewBand ? { ...decision, status: "review", score: top.score } : decision;
  });
}

async function meetingModel(meetingId: number): Promise<string | null> {
  const db = await getDatabase();
  const [row] = await db.select<{ model_id_embedding: string | null }>(
    "SELECT model_id_embedding FROM meetings WHERE id = $1",
    [meetingId],
  );
  return row?.model_id_embedding ? row.model_id_embedding : null;
}

const voiceprintOf = "e.dim = 256 AND e.model_id = $2 AND " + trustedEmbedding("e");

export async function matchMeetingSpeakers(meetingId: number, options: MatchOptions): Promise<void> {
  const model = await meetingModel(meetingId);
  if (model === null) return;
  const db = await getDatabase();
  const rows = await db.select<{ segment_id: number; diar_label: string; vector: number[] }>(
    `SELECT e.segment_id, s.diar_label, e.vector
     FROM embeddings AS e JOIN segments AS s ON s.id = e.segment_id
     WHERE e.meeting_id = $1 AND s.meeting_id = $1 AND s.track = 'system' AND s.assignment = 'unassigned'
       AND s.speaker_id IS NULL AND s.diar_label IS NOT NULL
       AND e.provenance = 'unassigned' AND e.is_negative = 0 AND ${voiceprintOf}
     ORDER BY e.id`,
    [meetingId, model],
  );
  const queries: Array<{ label: string; vector: Float32Array }> = [];
  const segmentsOf = new Map<string, number[]>();
  for (const row of rows) {
    const vector = tryDecodeVoiceprint(row.vector);
    if (vector === null) continue;
    queries.push({ label: row.diar_label, vector });
    segmentsOf.set(row.diar_label, [...(segmentsOf.get(row.diar_label) ?? []), row.segment_id]);
  }
  if (queries.length === 0) return;

  const negatives = await db.select<{ speaker_id: number; vector: number[] }>(
    `SELECT e.speaker_id, e.vector FROM embeddings AS e
     WHERE e.meeting_id = $1 AND e.is_negative = 1 AND e.speaker_id IS NOT NULL AND ${voiceprintOf}`,
    [meetingId, model],
  );
  const blocked = new Map<string, Set<number>>();
  const byLabel = groupBy(queries, (query) => query.label);
  for (const negative of negatives) {
    const vector = tryDecodeVoiceprint(negative.vector);
    if (vector === null) continue;
    for (const [label, labelQueries] of byLabel) {
      const score = medianOfPerEmbeddingMax(
        labelQueries.map((query) => query.vector),
        [vector],
      );
      if (score >= options.reviewBand) blocked.set(label, (blocked.get(label) ?? new Set()).add(negative.speaker_id));
    }
  }
  const trusted = (await loadTrustedVoiceprints(model)).map((row) => ({
    speakerId: row.speaker_id,
    meetingId: row.meeting_id,
    vector: row.vector,
  }));
  const decisions = matchLabels(queries, trusted, { ...options, blocked });

  const { values, param } = parameters([meetingId, nowIso()]);
  const statements = [
    "DELETE FROM label_candidates WHERE meeting_id = $1;",
    "DELETE FROM assignment_events WHERE meeting_id = $1 AND kind = 'auto';",
  ];
  for (const decision of decisions) {
    const label = param(decision.label);
    if (decision.status === "auto") {
      const speaker = param(decision.speakerId!);
      const segments = (segmentsOf.get(decision.label) ?? []).map((id) => param(id)).join(", ");
      statements.push(
        `UPDATE segments SET speaker_id = ${speaker}, assignment = 'auto'
         WHERE meeting_id = $1 AND track = 'system' AND diar_label = ${label} AND assignment = 'unassigned' AND speaker_id IS NULL;`,
        `UPDATE embeddings SET speaker_id = ${speaker}, provenance = 'auto_matched'
         WHERE segment_id IN (${segments}) AND provenance = 'unassigned';`,
        `INSERT INTO assignment_events (meeting_id, diar_label, speaker_id, score, rule, kind, corrected_from, created_at)
         VALUES ($1, ${label}, ${speaker}, ${param(decision.score!)}, ${param(decision.rule)}, 'auto', NULL, $2);`,
      );
    }
    decision.candidates.forEach((candidate, rank) => {
      statements.push(
        `INSERT INTO label_candidates (meeting_id, diar_label, rank, speaker_id, score, rule, corrected_before, created_at)
         VALUES ($1, ${label}, ${rank + 1}, ${param(candidate.speakerId)}, ${param(candidate.score)}, ${param(decision.rule)},
           ${candidate.correctedBefore ? 1 : 0}, $2);`,
      );
    });
  }
  await executeWrite(db, statements, values);
}

export interface Suggestion {
  speakerId: number;
  name: string;
  score: number;
  correctedBefore: boolean;
}

const usable = (vector: Float32Array | null): vector is Float32Array =>
  vector !== null && vector.every(Number.isFinite) && voiceprintNorm(vector) > 0;

export async function speakerSuggestions(
  meetingId: number,
  segmentId: number | null,
  label: string | null,
  currentSpeakerId: number | null,
): Promise<Suggestion[]> {
  const model = await meetingModel(meetingId);
  if (model === null) return [];
  const db = await getDatabase();
  const scope =
    currentSpeakerId === null
      ? "s.speaker_id IS NULL AND s.diar_label = $3"
      : "s.id = $3";
  const rows = await db.select<{ vector: number[] }>(
    `SELECT e.vector FROM embeddings AS e JOIN segments AS s ON s.id = e.segment_id
     WHERE e.meeting_id = $1 AND s.meeting_id = $1 AND e.is_negative = 0 AND ${voiceprintOf} AND ${scope}`,
    [meetingId, model, currentSpeakerId === null ? label : segmentId],
  );
  const queries = rows.map((row) => tryDecodeVoiceprint(row.vector)).filter(usable);
  if (queries.length === 0) return [];
  const trusted = (await loadTrustedVoiceprints(model)).filter(
    (row) => row.speaker_id !== currentSpeakerId && usable(row.vector),
  );
  if (trusted.length === 0) return [];
  const candidates = label === null ? [] : await listLabelCandidates(meetingId);
  const suggestions = [...groupBy(trusted, (row) => row.speaker_id)].map(([speakerId, group]) => ({
    speakerId,
    name: group[0].display_name,
    score: medianOfPerEmbeddingMax(
      queries,
      group.map((row) => row.vector),
    ),
    correctedBefore:
      candidates.find((candidate) => candidate.diarLabel === label && candidate.speakerId === speakerId)?.correctedBefore ??
      false,
  }));
  return suggestions.sort((a, b) => b.score - a.score || a.speakerId - b.speakerId).slice(0, 3);
}

export interface StoredCandidate {
  meetingId: number;
  diarLabel: string;
  rank: number;
  speakerId: number;
  speakerName: string;
  score: number;
  rule: string;
  correctedBefore: boolean;
}

export async function listLabelCandidates(meetingId: number): Promise<StoredCandidate[]> {
  const db = await getDatabase();
  const rows = await db.select<{
    meeting_id: number;
    diar_label: string;
    rank: number;
    speaker_id: number;
    display_name: string;
    score: number;
    rule: string;
    corrected_before: number;
  }>(
    `SELECT c.meeting_id, c.diar_label, c.rank, c.speaker_id, sp.display_name, c.score, c.rule, c.corrected_before
     FROM label_candidates AS c JOIN speakers AS sp ON sp.id = c.speaker_id
     WHERE c.meeting_id = $1 ORDER BY c.diar_label, c.rank`,
    [meetingId],
  );
  return rows.map((row) => ({
    meetingId: row.meeting_id,
    diarLabel: row.diar_label,
    rank: row.rank,
    speakerId: row.speaker_id,
    speakerName: row.display_name,
    score: row.score,
    rule: row.rule,
    correctedBefore: row.corrected_before === 1,
  }));
}

/** Confirms a stored suggestion for a label; a label confirmed before keeps its first acceptance event. */
export async function acceptSuggestion(meetingId: number, label: string, speakerId: number): Promise<void> {
  const db = await getDatabase();
  const [candidate] = await db.select<{ score: number; rule: string }>(
    "SELECT score, rule FROM label_candidates WHERE meeting_id = $1 AND diar_label = $2 AND speaker_id = $3",
    [meetingId, label, speakerId],
  );
  if (candidate === undefined) throw new Error("This speaker suggestion is no longer available.");
  const open = await db.select<{ id: number }>(
    `SELECT id FROM segments WHERE meeting_id = $1 AND track = 'system' AND diar_label = $2
       AND assignment = 'unassigned' AND speaker_id IS NULL`,
    [meetingId, label],
  );
  if (open.length === 0) throw new Error("This speaker label is already assigned.");
  const { values, param } = parameters([meetingId, nowIso(), label, speakerId, candidate.score, candidate.rule]);
  const ids = open.map((row) => param(row.id)).join(", ");
  await executeWrite(
    db,
    [
      `UPDATE embeddings SET speaker_id = $4, provenance = 'human_confirmed' WHERE segment_id IN (${ids}) AND provenance = 'unassigned';`,
      `UPDATE segments SET speaker_id = $4, assignment = 'human_confirmed' WHERE id IN (${ids});`,
      "DELETE FROM label_candidates WHERE meeting_id = $1 AND diar_label = $3;",
      `INSERT INTO assignment_events (meeting_id, diar_label, speaker_id, score, rule, kind, corrected_from, created_at)
       SELECT $1, $3, $4, $5, $6, 'review_accept', NULL, $2
       WHERE NOT EXISTS (SELECT 1 FROM assignment_events WHERE meeting_id = $1 AND diar_label = $3 AND kind = 'review_accept');`,
    ],
    values,
  );
}

/** Runs the matcher again over earlier ready meetings of the same model after a confirmation. */
export async function rematchEarlierMeetings(
  meetingId: number,
  speakerId: number,
  options: MatchOptions,
): Promise<{ autoMeetings: number[]; suggestedMeetings: number[] }> {
  const result = { autoMeetings: [] as number[], suggestedMeetings: [] as number[] };
  const model = await meetingModel(meetingId);
  if (model === null) return result;
  const db = await getDatabase();
  const meetings = await db.select<{ id: number }>(
    `SELECT m.id FROM meetings AS m
     WHERE m.id <> $1 AND m.status = 'ready' AND m.model_id_embedding = $2
       AND EXISTS (SELECT 1 FROM segments AS s WHERE s.meeting_id = m.id AND s.track = 'system'
                   AND s.assignment = 'unassigned' AND s.speaker_id IS NULL)
     ORDER BY m.id`,
    [meetingId, model],
  );
  const counts = async (id: number) => {
    const [row] = await db.select<{ autos: number; candidates: number }>(
      `SELECT (SELECT COUNT(*) FROM assignment_events WHERE meeting_id = $1 AND speaker_id = $2 AND kind = 'auto') AS autos,
              (SELECT COUNT(*) FROM label_candidates WHERE meeting_id = $1 AND speaker_id = $2) AS candidates`,
      [id, speakerId],
    );
    return row;
  };
  for (const { id } of meetings) {
    const before = await counts(id);
    await matchMeetingSpeakers(id, options);
    const after = await counts(id);
    if (after.autos > before.autos) result.autoMeetings.push(id);
    else if (after.candidates > before.candidates) result.suggestedMeetings.push(id);
  }
  return result;
}

