// The known remote speakers as a whole: list, add, import, edit, merge, split, delete.
// Every change to the names a transcript shows returns the meetings to export again.
import { executeWrite, getDatabase, type SqlValue } from "../db/LibraryDatabase";
import { fold } from "../dictionary/Folding";
import { nowIso, storedTimeSql } from "../db/time";
import { readTextFile } from "../host/fs";
import { invoke } from "../host/invoke";
import { parameters } from "../meetings/TranscriptEdit";
import type { SpeakerRow } from "../meetings/types";
import { resolveSpeakerChoice, targetSpeaker, type SpeakerChoice } from "./SpeakerAssignment";
import { trustedEmbedding } from "./TrustedSpan";

export interface DirectoryRow {
  id: number;
  display_name: string;
  meeting_count: number;
  last_seen: string | null;
  trusted_voiceprint_count: number;
  auto_meeting_count: number;
  auto_assignment_count: number;
  correction_count: number;
  unassign_count: number;
}

export interface SpeakerDetail extends DirectoryRow {
  aliases: string[];
  notes: string;
  auto_scores: number[];
  meetings: Array<{ id: number; title: string; started_at: string }>;
}

export interface SpeakerInput {
  displayName: string;
  aliases: readonly string[];
  notes: string;
}

// The segments table is read once for all speakers: a subquery per speaker would scan
// every segment (their words included) twice for each of them. The last-seen time is the
// stored start of the latest meeting by the instant it stands for (with max() alone, SQLite
// gives the other columns of a group from the row that holds the maximum).
const directorySelect = `SELECT sp.id, sp.display_name,
    COALESCE(seen.meeting_count, 0) AS meeting_count,
    seen.last_seen AS last_seen,
    (SELECT COUNT(*) FROM embeddings AS e WHERE e.speaker_id = sp.id AND e.provenance = 'human_confirmed' AND e.is_negative = 0
       AND e.dim = 256 AND e.meeting_id IS NOT NULL AND ${trustedEmbedding("e")}) AS trusted_voiceprint_count,
    (SELECT COUNT(DISTINCT a.meeting_id) FROM assignment_events AS a WHERE a.speaker_id = sp.id AND a.kind = 'auto') AS auto_meeting_count,
    (SELECT COUNT(*) FROM assignment_events AS a WHERE a.speaker_id = sp.id AND a.kind = 'auto') AS auto_assignment_count,
    (SELECT COUNT(*) FROM assignment_events AS a WHERE a.corrected_from = sp.id AND a.kind = 'correction') AS correction_count,
    (SELECT COUNT(*) FROM assignment_events AS a WHERE a.speaker_id = sp.id AND a.kind = 'unassign') AS unassign_count
  FROM speakers AS sp
  LEFT JOIN (
    SELECT s.speaker_id, COUNT(DISTINCT s.meeting_id) AS meeting_count,
      MAX(${storedTimeSql("m.started_at")}) AS last_seen_day, m.started_at AS last_seen
    FROM segments AS s LEFT JOIN meetings AS m ON m.id = s.meeting_id
    WHERE s.speaker_id IS NOT NULL AND s.track = 'system' AND s.deleted_at IS NULL
    GROUP BY s.speaker_id
  ) AS seen ON seen.speaker_id = sp.id
  WHERE sp.is_me = 0`;

const counts = ["meeting_count", "trusted_voiceprint_count", "auto_meeting_count", "auto_assignment_count", "correction_count", "unassign_count"] as const;

function directoryRow(row: DirectoryRow): DirectoryRow {
  const out = { ...row };
  for (const key of counts) out[key] = Number(row[key] ?? 0) || 0;
  return out;
}

export async function listSpeakerDirectory(): Promise<DirectoryRow[]> {
  const db = await getDatabase();
  return (await db.select<DirectoryRow>(`${directorySelect} ORDER BY sp.display_name, sp.id`)).map(directoryRow);
}

export function parseAliases(text: string | null): string[] {
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error("Speaker aliases are invalid.");
  }
  if (!Array.isArray(value) || !value.every((item) => typeof item === "string")) throw new Error("Speaker aliases are invalid.");
  return value;
}

export function normaliseSpeakerInput(input: SpeakerInput): SpeakerInput {
  const displayName = input.displayName.trim();
  if (displayName === "") throw new Error("Enter a speaker name.");
  const seen = new Set([fold(displayName)]);
  const aliases: string[] = [];
  for (const alias of input.aliases.map((item) => item.trim())) {
    if (alias === "" || seen.has(fold(alias))) continue;
    seen.add(fold(alias));
    aliases.push(alias);
  }
  return { displayName, aliases, notes: input.notes.trim() };
}

const aliasesColumn = (aliases: readonly string[]) => (aliases.length === 0 ? null : JSON.stringify(aliases));
const notesColumn = (notes: string) => (notes === "" ? null : notes);

async function remoteSpeakers(): Promise<SpeakerRow[]> {
  return (await getDatabase()).select<SpeakerRow>("SELECT * FROM speakers WHERE is_me = 0");
}

/** Every remote speaker's name and alias, folded: a name typed composed or decomposed, in any case, is the same name. */
export async function knownSpeakerNames(): Promise<Set<string>> {
  const names = new Set<string>();
  for (const speaker of await remoteSpeakers()) {
    names.add(fold(speaker.display_name.trim()));
    for (const alias of parseAliases(speaker.aliases)) names.add(fold(alias.trim()));
  }
  return names;
}

async function speakerRow(id: number): Promise<SpeakerRow> {
  const [row] = await (await getDatabase()).select<SpeakerRow>("SELECT * FROM speakers WHERE id = $1", [id]);
  if (row === undefined) throw new Error("Speaker no longer exists.");
  return row;
}

export async function getSpeakerDetail(speakerId: number): Promise<SpeakerDetail> {
  const db = await getDatabase();
  const [row] = await db.select<DirectoryRow>(`${directorySelect} AND sp.id = $1`, [speakerId]);
  if (row === undefined) throw new Error("Speaker no longer exists.");
  const speaker = await speakerRow(speakerId);
  const scores = await db.select<{ score: number }>(
    "SELECT score FROM assignment_events WHERE speaker_id = $1 AND kind = 'auto' ORDER BY created_at, id",
    [speakerId],
  );
  const meetings = await db.select<{ id: number; title: string; started_at: string }>(
    `SELECT m.id, m.title, m.started_at FROM meetings AS m
     WHERE m.id IN (SELECT s.meeting_id FROM segments AS s WHERE s.speaker_id = $1 AND s.track = 'system' AND s.deleted_at IS NULL)
     ORDER BY ${storedTimeSql("m.started_at")} DESC, m.id DESC`,
    [speakerId],
  );
  return {
    ...directoryRow(row),
    aliases: parseAliases(speaker.aliases),
    notes: speaker.notes ?? "",
    auto_scores: scores.map((score) => score.score),
    meetings,
  };
}

export async function createSpeaker(input: SpeakerInput): Promise<number> {
  const speaker = normaliseSpeakerInput(input);
  if ((await knownSpeakerNames()).has(fold(speaker.displayName))) {
    throw new Error(`A speaker named ${speaker.displayName} already exists.`);
  }
  const result = await executeWrite(
    await getDatabase(),
    ["INSERT INTO speakers (display_name, aliases, notes, is_me, created_at, updated_at) VALUES ($1, $2, $3, 0, $4, $4);"],
    [speaker.displayName, aliasesColumn(speaker.aliases), notesColumn(speaker.notes), nowIso()],
  );
  if (!result.lastInsertId) throw new Error("Speaker creation did not return an identity.");
  return result.lastInsertId;
}

/** One name per line; comments ("#") and blank lines left out; the first of names equal but for case kept. */
export function parseNameList(text: string): string[] {
  const names: string[] = [];
  const seen = new Set<string>();
  for (const line of text.split(/\r?\n/)) {
    const name = line.trim();
    if (name === "" || name.startsWith("#") || seen.has(fold(name))) continue;
    seen.add(fold(name));
    names.push(name);
  }
  return names;
}

export async function importSpeakerNames(text: string): Promise<{ imported: number; existing: number }> {
  const parsed = parseNameList(text);
  const known = await knownSpeakerNames();
  const fresh = parsed.filter((name) => !known.has(fold(name)));
  if (fresh.length > 0) {
    const { values, param } = parameters([nowIso()]);
    await executeWrite(
      await getDatabase(),
      fresh.map((name) => `INSERT INTO speakers (display_name, is_me, created_at, updated_at) VALUES (${param(name)}, 0, $1, $1);`),
      values,
    );
  }
  return { imported: fresh.length, existing: parsed.length - fresh.length };
}

async function meetingsOf(speakerIds: number[]): Promise<number[]> {
  const db = await getDatabase();
  const rows = await db.select<{ meeting_id: number }>(
    `SELECT DISTINCT meeting_id FROM segments WHERE track = 'system' AND speaker_id IN (${speakerIds.map((_, i) => `$${i + 1}`).join(", ")})
     ORDER BY meeting_id`,
    speakerIds,
  );
  return rows.map((row) => row.meeting_id);
}

function touchMeetings(meetingIds: readonly number[], param: (value: SqlValue) => string, now: string): string[] {
  return meetingIds.length === 0
    ? []
    : [`UPDATE meetings SET updated_at = ${now} WHERE id IN (${meetingIds.map((id) => param(id)).join(", ")});`];
}

export async function updateSpeaker(speakerId: number, input: SpeakerInput): Promise<number[]> {
  const speaker = normaliseSpeakerInput(input);
  const current = await speakerRow(speakerId);
  if (current.is_me === 1) throw new Error("The Me speaker cannot be edited.");
  const meetings = await meetingsOf([speakerId]);
  const renamed = current.display_name !== speaker.displayName;
  const { values, param } = parameters([speakerId, nowIso()]);
  await executeWrite(
    await getDatabase(),
    [
      `UPDATE speakers SET display_name = ${param(speaker.displayName)}, aliases = ${param(aliasesColumn(speaker.aliases))},
        notes = ${param(notesColumn(speaker.notes))}, updated_at = $2 WHERE id = $1 AND is_me = 0;`,
      ...(renamed ? touchMeetings(meetings, param, "$2") : []),
    ],
    values,
  );
  return renamed ? meetings : [];
}

export async function mergeSpeakers(keptId: number, removedId: number): Promise<number[]> {
  if (keptId === removedId) throw new Error("Choose two different speakers.");
  const kept = await speakerRow(keptId);
  const removed = await speakerRow(removedId);
  if (kept.is_me === 1 || removed.is_me === 1) throw new Error("The Me speaker cannot be merged.");
  const aliases = normaliseSpeakerInput({
    displayName: kept.display_name,
    aliases: [...parseAliases(kept.aliases), removed.display_name, ...parseAliases(removed.aliases)],
    notes: "",
  }).aliases;
  const meetings = await meetingsOf([keptId, removedId]);
  const { values, param } = parameters([keptId, removedId, nowIso()]);
  await executeWrite(
    await getDatabase(),
    [
      `DELETE FROM embeddings WHERE is_negative = 1 AND (
         (speaker_id = $1 AND segment_id IN (SELECT id FROM segments WHERE speaker_id = $2))
         OR (speaker_id = $2 AND segment_id IN (SELECT id FROM segments WHERE speaker_id = $1)));`,
      `DELETE FROM label_candidates WHERE speaker_id = $2 AND EXISTS (SELECT 1 FROM label_candidates AS k
         WHERE k.meeting_id = label_candidates.meeting_id AND k.diar_label = label_candidates.diar_label AND k.speaker_id = $1);`,
      "UPDATE label_candidates SET speaker_id = $1 WHERE speaker_id = $2;",
      "UPDATE assignment_events SET speaker_id = $1 WHERE speaker_id = $2;",
      "UPDATE assignment_events SET corrected_from = $1 WHERE corrected_from = $2;",
      "UPDATE embeddings SET speaker_id = $1 WHERE speaker_id = $2;",
      "UPDATE segments SET speaker_id = $1 WHERE speaker_id = $2 AND track = 'system';",
      ...touchMeetings(meetings, param, "$3"),
      `UPDATE speakers SET aliases = ${param(aliasesColumn(aliases))}, updated_at = $3 WHERE id = $1;`,
      "DELETE FROM speakers WHERE id = $2;",
    ],
    values,
  );
  return meetings;
}

export async function splitSpeaker(
  speakerId: number,
  meetingIds: readonly number[],
  choice: SpeakerChoice,
): Promise<{ speakerId: number; meetingIds: number[] }> {
  const speaker = await speakerRow(speakerId);
  if (speaker.is_me === 1) throw new Error("The Me speaker cannot be split.");
  const meetings = [...new Set(meetingIds)].sort((a, b) => a - b);
  if (meetings.length === 0) throw new Error("Choose at least one meeting.");
  if (typeof choice === "number") {
    if (choice === speakerId) throw new Error("Choose a different target speaker.");
    if ((await speakerRow(choice)).is_me === 1) throw new Error("The Me speaker cannot be split into.");
  }
  const resolved = await resolveSpeakerChoice(choice);
  const { values, param } = parameters([speakerId, nowIso(), resolved]);
  const inMeetings = meetings.map((id) => param(id)).join(", ");
  const db = await getDatabase();
  const collected = await db.select<{ id: number; meeting_id: number; diar_label: string | null }>(
    `SELECT id, meeting_id, diar_label FROM segments WHERE speaker_id = $1 AND track = 'system' AND meeting_id IN (${inMeetings}) ORDER BY id`,
    [...values],
  );
  if (collected.length === 0) throw new Error("The selected meetings have no remote segments for this speaker.");
  const { target, create } = targetSpeaker(resolved, "$3");
  const ids = collected.map((row) => param(row.id)).join(", ");
  const statements = [...create];
  const labels = new Map<string, { meeting: number; label: string }>();
  for (const row of collected) {
    if (row.diar_label !== null) labels.set(`${row.meeting_id}\u0000${row.diar_label}`, { meeting: row.meeting_id, label: row.diar_label });
  }
  for (const { meeting, label } of labels.values()) {
    const m = param(meeting);
    const l = param(label);
    statements.push(
      `DELETE FROM label_candidates WHERE meeting_id = ${m} AND diar_label = ${l};`,
      `UPDATE assignment_events SET speaker_id = ${target}
       WHERE meeting_id = ${m} AND diar_label = ${l} AND speaker_id = $1 AND kind <> 'unassign';`,
    );
  }
  const affected = [...new Set(collected.map((row) => row.meeting_id))].sort((a, b) => a - b);
  statements.push(
    `UPDATE embeddings SET speaker_id = ${target}, provenance = 'human_confirmed'
     WHERE speaker_id = $1 AND is_negative = 0 AND segment_id IN (${ids});`,
    `UPDATE segments SET speaker_id = ${target}, assignment = 'human_confirmed' WHERE id IN (${ids});`,
    ...touchMeetings(affected, param, "$2"),
  );
  await executeWrite(db, statements, values);
  let targetId = typeof resolved === "number" ? resolved : NaN;
  if (typeof resolved !== "number") {
    const [moved] = await db.select<{ speaker_id: number }>("SELECT speaker_id FROM segments WHERE id = $1", [collected[0].id]);
    targetId = moved.speaker_id;
  }
  return { speakerId: targetId, meetingIds: affected };
}

export async function deleteSpeaker(speakerId: number): Promise<void> {
  const speaker = await speakerRow(speakerId);
  if (speaker.is_me === 1) throw new Error("The Me speaker cannot be deleted.");
  const db = await getDatabase();
  const used = await db.select("SELECT 1 FROM segments WHERE speaker_id = $1 LIMIT 1", [speakerId]);
  if (used.length > 0) throw new Error("Merge this speaker before deleting because they have segments.");
  await executeWrite(
    db,
    [
      "DELETE FROM label_candidates WHERE speaker_id = $1;",
      "DELETE FROM assignment_events WHERE speaker_id = $1 OR corrected_from = $1;",
      "DELETE FROM speakers WHERE id = $1;",
    ],
    [speakerId],
  );
}

/** The shell's file picker for one plain text file; null when cancelled. */
const chooseNamesFile = (): Promise<string | null> =>
  invoke<string | null>("dialog.open", { multiple: false, directory: false, filters: [{ name: "Text", extensions: ["txt", "md"] }] });

/** Imports the names of a text file the user picks; null when the choice was cancelled. */
export async function importSpeakerNamesFile(): Promise<{ imported: number; existing: number } | null> {
  const path = await chooseNamesFile();
  if (path === null) return null;
  return importSpeakerNames(await readTextFile(path));
}
