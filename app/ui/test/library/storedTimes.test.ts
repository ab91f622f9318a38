// Times that the sqlite3 tool or a script wrote into the library, in forms other than the
// application's own: read as the instants SQLite reads them (UTC without a zone), shown in
// the user's zone (here New York, five hours behind UTC in December), ordered, compared with
// cutoffs, exported, and kept as the version stamp that guarded edits compare as text.
import { execFileSync } from "node:child_process";
import { readFileSync, statSync, utimesSync } from "node:fs";
import { describe, expect, it, vi } from "vitest";

vi.hoisted(() => {
  process.env.TZ = "America/New_York";
});

import { storedTimeMs } from "../../src/db/time";
import { reexportStale, writeExport } from "../../src/exports/Exports";
import { localDate, localTime } from "../../src/exports/LocalTime";
import { renameFolder } from "../../src/exports/MeetingFolders";
import { summaryDate } from "../../src/meetings/detail/MeetingRules";
import { discardedRecently, visibleMeetings } from "../../src/meetings/list/MeetingsListModel";
import { searchTranscripts } from "../../src/meetings/list/TranscriptSearch";
import { latestEmbeddingModel, listExpiredDiscards, listMeetings, listRetentionExpired, loadMeetingDetail } from "../../src/meetings/MeetingStore";
import { deleteSegments } from "../../src/meetings/TranscriptEdits";
import { getSpeakerDetail, listSpeakerDirectory } from "../../src/speakers/SpeakerDirectory";
import { sortSpeakers } from "../../src/speakers/list/SpeakersModel";
import { listVoiceprintBackfillCandidates } from "../../src/speakers/VoiceprintBackfill";
import { dayLabel, formatClockTime } from "../../src/ui/TimeFormat";
import { useLibrary } from "./support/library";
import { addMeeting, addSegment, addSpeaker, rows } from "./support/rows";

const library = useLibrary();

/** Runs SQL in the sqlite3 tool on the library file, as a user or a script would. */
const sqlite3 = (sql: string): string => execFileSync("sqlite3", [library().dbPath, sql], { encoding: "utf8" }).trim();

/** The instant SQLite itself reads in a stored value, as ISO text ("" when it reads none). */
const sqliteReading = (table: string, column: string, id: number): string =>
  sqlite3(`SELECT strftime('%Y-%m-%dT%H:%M:%fZ', ${column}, 'auto') FROM ${table} WHERE id = ${id}`);

const isoOf = (ms: number) => (Number.isNaN(ms) ? "" : new Date(ms).toISOString());

const inputs = { speakerNames: new Map(), unassignedCounts: new Map(), progress: {} };

// Each is an expression the sqlite3 tool stores; all but the last two stand for the same instant
// or one a few moments away (the tool's julian days keep eight decimals: under a millisecond).
const forms: Array<[string, string, string]> = [
  ["the application's own form", "strftime('%Y-%m-%dT%H:%M:%fZ', '2026-12-18 03:13:38.123')", "2026-12-18T03:13:38.123Z"],
  ["datetime() and CURRENT_TIMESTAMP, UTC without a zone", "datetime('2026-12-18 03:13:38.123')", "2026-12-18T03:13:38.000Z"],
  ["julianday(), a number kept as text", "julianday('2026-12-18 03:13:38.123')", "2026-12-18T03:13:38.123Z"],
  ["unixepoch(), whole seconds", "unixepoch('2026-12-18 03:13:38.123')", "2026-12-18T03:13:38.000Z"],
  ["Unix seconds with a fraction", "unixepoch('2026-12-18 03:13:38') + 0.25", "2026-12-18T03:13:38.250Z"],
  ["Python's isoformat() of an aware UTC time", "'2026-12-18T03:13:38.123456+00:00'", "2026-12-18T03:13:38.123Z"],
  ["Python's utcnow().isoformat(), no zone", "'2026-12-18T03:13:38.123456'", "2026-12-18T03:13:38.123Z"],
  ["a local time with a negative offset", "'2026-12-17T22:13:38.123-05:00'", "2026-12-18T03:13:38.123Z"],
  ["a local time with a half-hour offset", "'2026-12-18T08:43:38+05:30'", "2026-12-18T03:13:38.000Z"],
  ["Z without milliseconds", "'2026-12-18T03:13:38Z'", "2026-12-18T03:13:38.000Z"],
  ["no seconds", "'2026-12-18 03:13'", "2026-12-18T03:13:00.000Z"],
  ["a time zone after a blank", "'2026-12-18 03:13:38 Z'", "2026-12-18T03:13:38.000Z"],
];

describe("a time stored by another tool", () => {
  it.each(forms)("reads %s as SQLite does and shows it in the user's zone", (_, expression, instant) => {
    const id = addMeeting(library().raw, { ended_at: "2026-12-18T04:00:00.000Z" });
    sqlite3(`UPDATE meetings SET started_at = ${expression} WHERE id = ${id}`);
    const [stored] = rows(library().raw, "SELECT started_at FROM meetings WHERE id = ?", id) as Array<{ started_at: string }>;
    const read = storedTimeMs(stored.started_at);
    expect(Math.abs(read - Date.parse(instant))).toBeLessThanOrEqual(1);
    expect(isoOf(read)).toBe(sqliteReading("meetings", "started_at", id));
    // 22:13 on 17 December in New York, never 03:13 on the 18th.
    expect(dayLabel(stored.started_at, new Date("2027-01-10T12:00:00Z"))).toBe("Dec 17");
    expect(formatClockTime(stored.started_at, "24h")).toBe("22:13");
    expect(summaryDate(stored.started_at)).toBe("Dec 17");
    expect([localDate(stored.started_at), localTime(stored.started_at)]).toEqual(["2026-12-17", "22:13"]);
  });

  it.each([
    ["datetime('now')"],
    ["CURRENT_TIMESTAMP"],
    ["julianday('now')"],
    ["unixepoch()"],
    ["strftime('%Y-%m-%dT%H:%M:%fZ', 'now')"],
    ["strftime('%s', 'now')"],
  ])("reads %s as the time it was written", (expression) => {
    const id = addMeeting(library().raw, { status: "discarded" });
    sqlite3(`UPDATE meetings SET audio_deleted_at = ${expression}, updated_at = ${expression} WHERE id = ${id}`);
    const [meeting] = rows(library().raw, "SELECT audio_deleted_at, updated_at FROM meetings WHERE id = ?", id) as Array<{ audio_deleted_at: string; updated_at: string }>;
    expect(Math.abs(storedTimeMs(meeting.audio_deleted_at) - Date.now())).toBeLessThan(10_000);
    expect(discardedRecently(meeting, Date.now())).toBe(true);
    // Eight days on it is no longer listed under "DISCARDED".
    expect(discardedRecently(meeting, Date.now() + 8 * 86_400_000)).toBe(false);
  });

  it.each([["'soon'"], ["''"], ["'2026-13-01'"], ["'2026-12-18T25:00:00Z'"], ["'20261218T031338Z'"]])("shows no time, never Invalid Date, for %s", (expression) => {
    const id = addMeeting(library().raw);
    sqlite3(`UPDATE meetings SET started_at = ${expression} WHERE id = ${id}`);
    const [stored] = rows(library().raw, "SELECT started_at FROM meetings WHERE id = ?", id) as Array<{ started_at: string }>;
    expect(storedTimeMs(stored.started_at)).toBeNaN();
    expect(sqliteReading("meetings", "started_at", id)).toBe("");
    expect([dayLabel(stored.started_at), formatClockTime(stored.started_at, "12h"), summaryDate(stored.started_at), localTime(stored.started_at)]).toEqual(["", "", "", ""]);
  });
});

/** Meetings started an hour apart, each written in another form; newest first. */
function hourlyMeetings(): number[] {
  const { raw } = library();
  const starts = [
    "unixepoch('2026-12-18 06:00:00')",
    "'2026-12-18T00:00:00-05:00'",
    "julianday('2026-12-18 04:00:00')",
    "'2026-12-18 03:00:00'",
    "'2026-12-18T02:00:00.000Z'",
    "'2026-12-18T01:00:00.000001'",
    "'2026-12-18 00:00'",
  ];
  return starts.map((start, i) => {
    const id = addMeeting(raw, { title: `Meeting ${i}`, model_id_embedding: `model-${i}` });
    sqlite3(`UPDATE meetings SET started_at = ${start}, updated_at = ${start} WHERE id = ${id}`);
    return id;
  });
}

describe("ordering by stored times of several forms", () => {
  it("lists, sorts and picks the latest meeting by the instants, not by the text", async () => {
    const newestFirst = hourlyMeetings();
    expect((await listMeetings()).map((meeting) => meeting.id)).toEqual(newestFirst);
    const meetings = [...(await listMeetings())].reverse();
    expect(visibleMeetings(meetings, inputs, "all", "", null, Date.now()).map((meeting) => meeting.id)).toEqual(newestFirst);
    expect(visibleMeetings(meetings, inputs, "all", "", { column: "date", direction: "ascending" }, Date.now()).map((meeting) => meeting.id)).toEqual(
      [...newestFirst].reverse(),
    );
    expect(await latestEmbeddingModel()).toBe("model-0");
  });

  it("computes missing voiceprints for the newest meeting first", async () => {
    const { raw } = library();
    const newestFirst = hourlyMeetings();
    const dana = addSpeaker(raw, "Dana");
    for (const id of [...newestFirst].reverse()) addSegment(raw, id, "system", 0, 5, "a long enough turn", { speaker_id: dana, assignment: "human_confirmed" });
    expect(await listVoiceprintBackfillCandidates()).toEqual(newestFirst);
  });

  it("orders transcript hits newest first", async () => {
    const newestFirst = hourlyMeetings();
    for (const id of [...newestFirst].reverse()) addSegment(library().raw, id, "mic", 0, 2, "budget review");
    const hits = await searchTranscripts(library().db, "budget*", () => true);
    expect(hits?.map((hit) => hit.meetingId)).toEqual(newestFirst);
  });

  it("gives a speaker the stored start of the latest meeting as last seen, and sorts by it", async () => {
    const { raw } = library();
    const newestFirst = hourlyMeetings();
    const dana = addSpeaker(raw, "Dana");
    const eli = addSpeaker(raw, "Eli");
    for (const id of newestFirst.slice(1)) addSegment(raw, id, "system", 0, 2, "hello", { speaker_id: dana, assignment: "human_confirmed" });
    addSegment(raw, newestFirst[0], "system", 0, 2, "hello", { speaker_id: eli, assignment: "human_confirmed" });
    addSegment(raw, newestFirst[6], "system", 0, 2, "hello", { speaker_id: eli, assignment: "human_confirmed" });
    const directory = await listSpeakerDirectory();
    const stored = (id: number) => (rows(raw, "SELECT started_at FROM meetings WHERE id = ?", id) as Array<{ started_at: string }>)[0].started_at;
    expect(directory.map((row) => [row.display_name, row.last_seen])).toEqual([
      ["Dana", stored(newestFirst[1])],
      ["Eli", stored(newestFirst[0])],
    ]);
    // Eli's last meeting (stored as Unix seconds) is the later one, though its text sorts lower.
    expect(sortSpeakers(directory, { column: "lastSeen", direction: "descending" }).map((row) => row.display_name)).toEqual(["Eli", "Dana"]);
    expect(formatClockTime(directory[1].last_seen!, "24h")).toBe("01:00");
    expect((await getSpeakerDetail(dana)).meetings.map((meeting) => meeting.id)).toEqual(newestFirst.slice(1));
  });
});

describe("cutoffs of the upkeep", () => {
  const cutoff = "2026-12-18T03:00:00.000Z";
  // One hour before and one hour after the cutoff, in each form.
  const around: Array<[string, string]> = [
    ["datetime('2026-12-18 02:00:00')", "datetime('2026-12-18 04:00:00')"],
    ["julianday('2026-12-18 02:00:00')", "julianday('2026-12-18 04:00:00')"],
    ["unixepoch('2026-12-18 02:00:00')", "unixepoch('2026-12-18 04:00:00')"],
    ["'2026-12-17T21:00:00-05:00'", "'2026-12-17T23:00:00-05:00'"],
    ["'2026-12-18T02:00:00.5'", "'2026-12-18T04:00:00.5'"],
  ];

  it("lists a discard whose audio went before the cutoff, and never one deleted after it", async () => {
    const expired: number[] = [];
    for (const [before, after] of around) {
      const early = addMeeting(library().raw, { status: "discarded" });
      const late = addMeeting(library().raw, { status: "discarded" });
      sqlite3(`UPDATE meetings SET audio_deleted_at = ${before} WHERE id = ${early}; UPDATE meetings SET audio_deleted_at = ${after} WHERE id = ${late}`);
      expired.push(early);
    }
    expect((await listExpiredDiscards(cutoff)).map((row) => row.id).sort((a, b) => a - b)).toEqual(expired);
  });

  it("lists for the retention the ready meetings that started before the cutoff only", async () => {
    const expired: number[] = [];
    for (const [before, after] of around) {
      const early = addMeeting(library().raw);
      const late = addMeeting(library().raw);
      sqlite3(`UPDATE meetings SET started_at = ${before} WHERE id = ${early}; UPDATE meetings SET started_at = ${after} WHERE id = ${late}`);
      expired.push(early);
    }
    expect((await listRetentionExpired(cutoff)).map((row) => row.id).sort((a, b) => a - b)).toEqual(expired);
  });
});

describe("exports of a meeting whose times another tool wrote", () => {
  it("writes the note's date and times in the user's zone and transcript.json with the stored values", async () => {
    const { raw } = library();
    const id = addMeeting(raw, { folder: "2026-12-18 - Budget", title: "Budget" });
    addSegment(raw, id, "mic", 0, 2, "hello");
    sqlite3(`UPDATE meetings SET started_at = datetime('2026-12-18 03:13:38'), ended_at = julianday('2026-12-18 04:00:00') WHERE id = ${id}`);
    const paths = await writeExport(id);
    const note = readFileSync(paths.markdownPath, "utf8");
    expect(note).toContain("date: 2026-12-17\n");
    expect(note).toContain('start_time: "22:13"\n');
    expect(note).toContain('end_time: "23:00"\n');
    const json = JSON.parse(readFileSync(paths.jsonPath, "utf8"));
    expect([json.meeting.started_at, json.meeting.ended_at]).toEqual(["2026-12-18 03:13:38", "2461392.66666667"]);
    // The folder follows the local date as well.
    expect(await renameFolder(id, "Budget")).toBe("2026-12-17 - Budget");
  });

  it.each([
    ["datetime('now')", true],
    ["julianday('now')", true],
    ["unixepoch()", true],
    ["datetime('now', '-2 hours')", false],
    ["julianday('now', '-2 hours')", false],
    ["'1970-01-01 00:00:00'", false],
  ])("re-exports at start-up a meeting whose updated_at a script set to %s only when its files are older", async (expression, stale) => {
    const { raw } = library();
    const id = addMeeting(raw, { folder: "2026-12-18 - Budget", title: "Budget" });
    addSegment(raw, id, "mic", 0, 2, "hello");
    const paths = await writeExport(id);
    const hourAgo = new Date(Date.now() - 3_600_000);
    for (const path of [paths.markdownPath, paths.jsonPath]) utimesSync(path, hourAgo, hourAgo);
    sqlite3(`UPDATE meetings SET updated_at = ${expression} WHERE id = ${id}`);
    await reexportStale();
    expect(statSync(paths.jsonPath).mtimeMs > hourAgo.getTime() + 1000).toBe(stale);
  });
});

describe("guarded edits of a meeting whose version stamp another tool wrote", () => {
  it.each([["datetime('now')"], ["julianday('now')"], ["unixepoch()"], ["'2026-12-18T03:13:38.123456+00:00'"]])(
    "compares %s as the stored text and writes its own stamp",
    async (expression) => {
      const { raw } = library();
      const id = addMeeting(raw);
      const first = addSegment(raw, id, "mic", 0, 2, "hello there");
      const second = addSegment(raw, id, "mic", 3, 5, "general remarks");
      sqlite3(`UPDATE meetings SET updated_at = ${expression} WHERE id = ${id}`);
      const seen = (await loadMeetingDetail(id)).meeting.updated_at;
      expect(typeof seen).toBe("string");
      await deleteSegments(id, [first], seen);
      const [after] = rows(raw, "SELECT updated_at FROM meetings WHERE id = ?", id) as Array<{ updated_at: string }>;
      expect(after.updated_at).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
      // The stamp the view read is stale now, whatever form it had.
      await expect(deleteSegments(id, [second], seen)).rejects.toThrow("Transcript changed. Refresh and select the words again.");
    },
  );

  it("leaves a stored time in another form as it is until the application changes that row", async () => {
    const { raw } = library();
    const id = addMeeting(raw);
    sqlite3(`UPDATE meetings SET started_at = datetime('2026-12-18 03:13:38'), updated_at = julianday('2026-12-18 03:13:38') WHERE id = ${id}`);
    await listMeetings();
    await loadMeetingDetail(id);
    expect(rows(raw, "SELECT started_at, updated_at FROM meetings WHERE id = ?", id)).toEqual([
      { started_at: "2026-12-18 03:13:38", updated_at: "2461392.63446759" },
    ]);
  });
});
