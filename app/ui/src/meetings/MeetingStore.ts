// The meeting library: rows of meetings, their segments and voiceprints, for the
// recording controller and for the views.
import { executeWrite, getDatabase } from "../db/LibraryDatabase";
import { nowIso, storedTimeSql } from "../db/time";
import { folderName } from "../exports/FolderNames";
import { localDate } from "../exports/LocalTime";
import { orderSegments } from "./SegmentOrder";
import type { DetailSegment, MeetingDetail, MeetingRow, MeetingStatus, SegmentRow, SpeakerRow } from "./types";

export interface NewMeeting {
  startedAt: string;
  prefill: string;
  triggerApp: string | null;
  rootDirectory?: string | null;
  folder?: string;
  occupiedFolders?: readonly string[];
}

async function write(statement: string, values: Array<string | number | null>): Promise<void> {
  await executeWrite(await getDatabase(), [statement], values);
}

async function select<T>(sql: string, values: Array<string | number | null> = []): Promise<T[]> {
  return (await getDatabase()).select<T>(sql, values);
}

export async function createMeeting(meeting: NewMeeting): Promise<{ id: number; folder: string }> {
  const db = await getDatabase();
  const folders = (await db.select<{ folder: string }>("SELECT folder FROM meetings")).map((row) => row.folder);
  const folder =
    meeting.folder ??
    folderName(localDate(meeting.startedAt), meeting.prefill, [...folders, ...(meeting.occupiedFolders ?? [])]);
  const result = await executeWrite(
    db,
    [
      `INSERT INTO meetings (folder, title, started_at, trigger_app, status, updated_at, created_at, root_directory)
       VALUES ($1, $2, $3, $4, 'recording', $3, $3, $5);`,
    ],
    [folder, meeting.prefill, meeting.startedAt, meeting.triggerApp, meeting.rootDirectory ?? null],
  );
  if (!result.lastInsertId) throw new Error("Meeting creation did not return an identity.");
  return { id: result.lastInsertId, folder };
}

export async function getMeeting(id: number): Promise<MeetingRow | undefined> {
  return (await select<MeetingRow>("SELECT * FROM meetings WHERE id = $1", [id]))[0];
}

export const setTitle = (id: number, title: string) =>
  write("UPDATE meetings SET title = $2, updated_at = $3 WHERE id = $1", [id, title, nowIso()]);

export const setFolder = (id: number, folder: string) =>
  write("UPDATE meetings SET folder = $2, updated_at = $3 WHERE id = $1", [id, folder, nowIso()]);

export async function setExpectedSpeakers(id: number, count: number | null): Promise<void> {
  if (count !== null && !(Number.isInteger(count) && count >= 1 && count <= 12)) {
    throw new Error("Expected speakers must be a whole number from 1 to 12.");
  }
  await write("UPDATE meetings SET expected_speakers = $2, updated_at = $3 WHERE id = $1", [id, count, nowIso()]);
}

export const setMeetingInput = (id: number, input: { name: string; transport?: string | null }) =>
  write("UPDATE meetings SET input_name = $2, input_transport = $3, updated_at = $4 WHERE id = $1", [
    id,
    input.name,
    input.transport ?? null,
    nowIso(),
  ]);

export const setStatus = (id: number, status: MeetingStatus, error: string | null = null) =>
  write("UPDATE meetings SET status = $2, error = $3, updated_at = $4 WHERE id = $1", [id, status, error, nowIso()]);

export const finishRecording = (id: number, figures: { durationS: number; pausedS: number; audioBytes: number }) =>
  write(
    "UPDATE meetings SET ended_at = $2, duration_s = $3, paused_s = $4, audio_bytes = $5, updated_at = $2 WHERE id = $1",
    [id, nowIso(), figures.durationS, figures.pausedS, figures.audioBytes],
  );

export const markAudioDeleted = (id: number) =>
  write("UPDATE meetings SET audio_bytes = 0, audio_deleted_at = $2, updated_at = $2 WHERE id = $1", [id, nowIso()]);

/** Meetings an unclean exit left running become "error"/"interrupted"; returns them as they were. */
export async function markInterrupted(): Promise<MeetingRow[]> {
  const rows = await select<MeetingRow>("SELECT * FROM meetings WHERE status IN ('recording', 'paused', 'processing')");
  if (rows.length > 0) {
    await write(
      "UPDATE meetings SET status = 'error', error = 'interrupted', updated_at = $1 WHERE status IN ('recording', 'paused', 'processing')",
      [nowIso()],
    );
  }
  return rows;
}

export const listDiscardedWithAudio = () =>
  select<MeetingRow>("SELECT * FROM meetings WHERE status = 'discarded' AND audio_deleted_at IS NULL");

// Times are compared as the instants they stand for: compared as text, a time that the
// sqlite3 tool or a script wrote in another form sorts wrongly against the cutoff.
export const listExpiredDiscards = (cutoff: string) =>
  select<MeetingRow>(
    `SELECT * FROM meetings WHERE status = 'discarded' AND audio_deleted_at IS NOT NULL
     AND ${storedTimeSql("audio_deleted_at")} <= ${storedTimeSql("$1")}`,
    [cutoff],
  );

export const listRetentionExpired = (cutoff: string) =>
  select<MeetingRow>(
    `SELECT * FROM meetings WHERE status = 'ready' AND audio_deleted_at IS NULL AND ${storedTimeSql("started_at")} <= ${storedTimeSql("$1")}`,
    [cutoff],
  );

export const listIncompleteMeetings = () =>
  select<MeetingRow>(
    "SELECT * FROM meetings WHERE status IN ('ready', 'processing') AND (duration_s IS NULL OR duration_s = 0)",
  );

export async function updateReconciledMeeting(id: number, durationS: number, audioBytes: number): Promise<boolean> {
  if (!(durationS > 0) || !(audioBytes >= 0)) return false;
  const result = await executeWrite(
    await getDatabase(),
    ["UPDATE meetings SET duration_s = $2, audio_bytes = $3, updated_at = $4 WHERE id = $1 AND (duration_s IS NULL OR duration_s = 0);"],
    [id, durationS, audioBytes, nowIso()],
  );
  return result.rowsAffected > 0;
}

/**
 * What is left of a meeting's audio after recovery deleted a track: the kept track's length
 * (when it could be read; otherwise the stored one stays) and the bytes still on disk.
 */
export async function updateKeptAudio(id: number, durationS: number | null, audioBytes: number): Promise<void> {
  await executeWrite(
    await getDatabase(),
    ["UPDATE meetings SET duration_s = coalesce($2, duration_s), audio_bytes = $3, updated_at = $4 WHERE id = $1;"],
    [id, durationS !== null && durationS > 0 ? durationS : null, Math.max(0, audioBytes), nowIso()],
  );
}

/** Deletes a meeting's rows; its human-confirmed voiceprints stay, detached. */
export async function deleteMeetingRows(id: number): Promise<void> {
  await executeWrite(
    await getDatabase(),
    [
      "DELETE FROM embeddings WHERE meeting_id = $1 AND provenance <> 'human_confirmed';",
      "DELETE FROM segments WHERE meeting_id = $1;",
      "DELETE FROM meetings WHERE id = $1;",
    ],
    [id],
  );
}

export const listMeetings = () =>
  select<MeetingRow>(`SELECT * FROM meetings ORDER BY ${storedTimeSql("started_at")} DESC, id DESC`);

// A segment's raw text and words mostly equal its shown ones (no dictionary rule or
// correction touched it); a long meeting's answer would carry them twice. They come as
// NULL with raw_same = 1 instead and are copied back here, so every row is as stored.
const detailColumns = `s.id, s.meeting_id, s.track, s.start, s.end, s.speaker_id, s.diar_label, s.text, s.words,
  s.confidence, s.assignment, s.dictionary_replacements, s.split_from, s.manual_text, s.manual_words, s.deleted_at,
  s.suppression_reason, (s.raw_text IS s.text AND s.raw_words IS s.words) AS raw_same,
  CASE WHEN s.raw_text IS s.text AND s.raw_words IS s.words THEN NULL ELSE s.raw_text END AS raw_text,
  CASE WHEN s.raw_text IS s.text AND s.raw_words IS s.words THEN NULL ELSE s.raw_words END AS raw_words`;

function unpackRaw(row: DetailSegment & { raw_same?: number }): void {
  if (row.raw_same === 1) {
    row.raw_text = row.text;
    row.raw_words = row.words;
  }
  delete row.raw_same;
}

export async function loadMeetingDetail(meetingId: number): Promise<MeetingDetail> {
  return (await readMeetingDetail(meetingId, null)).detail;
}

/** The meeting with only its first `rows` segments in time order, so that the start of a
 * long transcript can be shown before the rest has come; `complete` says whether these
 * are all of them. */
export function loadMeetingDetailStart(meetingId: number, rows: number): Promise<{ detail: MeetingDetail; complete: boolean }> {
  return readMeetingDetail(meetingId, rows);
}

async function readMeetingDetail(meetingId: number, limit: number | null): Promise<{ detail: MeetingDetail; complete: boolean }> {
  // Asked together, so the three trips through the shell overlap instead of adding up.
  // The kind is also named as the partial index on assignment_events names it, so that
  // index serves the join instead of a scan of the events for every segment.
  const [meeting, rows, speakers] = await Promise.all([
    getMeeting(meetingId),
    select<DetailSegment & { raw_same: number }>(
      `SELECT ${detailColumns}, e.score AS auto_match_score, e.rule AS auto_match_rule
       FROM segments AS s
       LEFT JOIN assignment_events AS e ON e.meeting_id = s.meeting_id AND e.diar_label = s.diar_label AND e.kind = 'auto'
         AND e.kind IN ('auto','review_accept')
       WHERE s.meeting_id = $1
       ORDER BY s.start, s.id${limit === null ? "" : " LIMIT $2"}`,
      limit === null ? [meetingId] : [meetingId, limit],
    ),
    // The speakers of the visible segments, also those beyond a first part.
    select<SpeakerRow>(
      "SELECT * FROM speakers WHERE id IN (SELECT speaker_id FROM segments WHERE meeting_id = $1 AND deleted_at IS NULL) ORDER BY id",
      [meetingId],
    ),
  ]);
  if (meeting === undefined) throw new Error("Meeting no longer exists.");
  for (const row of rows) unpackRaw(row);
  return {
    detail: {
      meeting,
      segments: rows.filter((row) => row.deleted_at === null),
      speakers,
      playbackMicSegments: rows.filter((row) => row.track === "mic"),
    },
    complete: limit === null || rows.length < limit,
  };
}

/** The visible rows of a meeting, in display order. */
export async function listVisibleSegments(meetingId: number): Promise<SegmentRow[]> {
  return orderSegments(
    await select<SegmentRow>("SELECT * FROM segments WHERE meeting_id = $1 AND deleted_at IS NULL", [meetingId]),
  );
}

export async function listDeletedText(meetingId: number): Promise<{ segments: SegmentRow[]; speakers: SpeakerRow[] }> {
  const segments = await select<SegmentRow>(
    "SELECT * FROM segments WHERE meeting_id = $1 AND deleted_at IS NOT NULL ORDER BY start, id",
    [meetingId],
  );
  const speakers = await select<SpeakerRow>(
    "SELECT * FROM speakers WHERE id IN (SELECT speaker_id FROM segments WHERE meeting_id = $1 AND deleted_at IS NOT NULL) ORDER BY id",
    [meetingId],
  );
  return { segments, speakers };
}

export const listSpeakers = () => select<SpeakerRow>("SELECT * FROM speakers ORDER BY display_name, id");

/** Meeting id → the names of its speakers, "Me" first. */
export async function listMeetingAttendees(): Promise<Map<number, string[]>> {
  // Each meeting's speakers as an array of ids, meetings of the same people together (a
  // library's recurring meetings come as one list, not once each), and every speaker once
  // in the order the list shows names: "Me" first, then by name as SQLite orders them.
  const [groups, speakers] = await Promise.all([
    select<{ speakers: string; meetings: string }>(
      "SELECT speakers, json_group_array(meeting_id) AS meetings FROM meeting_attendees GROUP BY speakers",
    ),
    select<{ id: number; display_name: string; is_me: number }>(
      "SELECT id, display_name, is_me FROM speakers ORDER BY is_me DESC, display_name",
    ),
  ]);
  const place = new Map(speakers.map((speaker, index) => [speaker.id, index]));
  const attendees: Array<[number, string[]]> = [];
  for (const group of groups) {
    const ids = JSON.parse(group.speakers) as number[];
    const places = new Uint32Array(ids.length);
    let count = 0;
    for (const id of ids) {
      const found = place.get(id);
      if (found !== undefined) places[count++] = found;
    }
    // Speakers sharing a name (and "Me") show it once.
    const names: string[] = [];
    let previous: (typeof speakers)[number] | null = null;
    for (const index of places.subarray(0, count).sort()) {
      const speaker = speakers[index];
      if (previous?.display_name === speaker.display_name && previous.is_me === speaker.is_me) continue;
      names.push(speaker.is_me === 1 ? "Me" : speaker.display_name);
      previous = speaker;
    }
    if (names.length === 0) continue;
    for (const meeting of JSON.parse(group.meetings) as number[]) attendees.push([meeting, [...names]]);
  }
  return new Map(attendees.sort((a, b) => a[0] - b[0]));
}

/** Meeting id → how many remote labels still have no speaker (meetings without any are absent). */
export async function countUnassignedLabels(): Promise<Map<number, number>> {
  const rows = await select<{ meeting_id: number; labels: number }>(
    "SELECT meeting_id, COUNT(*) AS labels FROM meeting_unassigned_labels GROUP BY meeting_id",
  );
  return new Map(rows.map((row) => [row.meeting_id, row.labels]));
}

export async function latestEmbeddingModel(): Promise<string | null> {
  const rows = await select<{ model_id_embedding: string }>(
    `SELECT model_id_embedding FROM meetings WHERE COALESCE(model_id_embedding, '') <> ''
     ORDER BY ${storedTimeSql("updated_at")} DESC, id DESC LIMIT 1`,
  );
  return rows[0]?.model_id_embedding ?? null;
}

export function speakerName(
  segment: Pick<SegmentRow, "speaker_id" | "diar_label">,
  speakers: ReadonlyArray<Pick<SpeakerRow, "id" | "display_name">>,
): string {
  const speaker = speakers.find((candidate) => candidate.id === segment.speaker_id);
  return speaker?.display_name ?? segment.diar_label ?? "Unknown speaker";
}

export function reassignScope(segment: Pick<SegmentRow, "speaker_id" | "diar_label">): "label" | "segment" {
  return segment.speaker_id === null && /^SPEAKER_\d+$/.test(segment.diar_label ?? "") ? "label" : "segment";
}

/** Records the roots of meetings that have none yet; every value is bound. */
export async function setMeetingRootDirectories(entries: ReadonlyArray<{ id: number; root: string }>): Promise<void> {
  if (entries.length === 0) return;
  const values: Array<string | number> = [];
  const statements = entries.map((entry) => {
    values.push(entry.root, entry.id);
    return `UPDATE meetings SET root_directory = $${values.length - 1} WHERE id = $${values.length} AND root_directory IS NULL;`;
  });
  await executeWrite(await getDatabase(), statements, values);
}

/** How many dictionary replacements the meeting's transcript shows now. */
export async function replacementsShown(meetingId: number): Promise<number> {
  const [row] = await (await getDatabase()).select<{ count: number }>(
    "SELECT TOTAL(dictionary_replacements) AS count FROM segments WHERE meeting_id = $1 AND deleted_at IS NULL",
    [meetingId],
  );
  return Number(row?.count ?? 0);
}
