// Start-up on a library that a crash left behind, and the duties of an idle runtime.
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it, onTestFinished, vi } from "vitest";

// The fixtures' folders carry the local date of a noon in UTC, as a recording started then
// names them; a zone whose date differs from UTC's at that time (Chatham, Kiritimati) names
// them another day. The tests run in one zone that agrees, whatever the machine's.
vi.hoisted(() => {
  process.env.TZ = "America/St_Johns";
});

import { addMeeting, rows } from "../library/support/rows";
import { quietEngine, startMainWindow, stopMainWindow, listing, type MainWindow } from "../recording/support/mainWindow";
import { advance, until, type Step } from "../support/engineHost";

let window: MainWindow | null = null;
afterEach(async () => {
  await stopMainWindow(window);
  window = null;
});

const DAY = 86_400_000;
const NOW = Date.parse("2025-03-04T09:30:00.000Z");
const iso = (ms: number) => new Date(ms).toISOString();

function meetingFolder(documents: string, folder: string, files: string[]): string {
  const path = join(documents, folder);
  mkdirSync(path, { recursive: true });
  for (const name of files) writeFileSync(join(path, name), Buffer.alloc(1000, 1));
  return path;
}

/** The engine's answer for bytes that are no audio file, as `inspect` gives it. */
const notAudio = (path: string): Step[] => [
  { out: { event: "error", fatal: true, message: `inspect failed during open ${path}: not a FLAC or WAV audio file` } },
  { exit: 1 },
];

const done: Step = {
  out: { event: "done", segments: 0, model_id_asr: "asr", model_id_diar: "diar", model_id_embedding: "emb", duration_s: 60, skipped_tracks: [] },
};

describe("start-up after a crash", () => {
  it("recovers decodable meetings, leaves locked audio alone, drops broken audio and old discards", async () => {
    const ids: Record<string, number> = {};
    const scenario = {
      ...quietEngine(),
      "settle-list": [{ out: { event: "scratch_entry", id: "2", locked: true, holds_audio: true } }],
      settle: [{ argv: true }, { out: { event: "settled", id: "2", moved: [], failed: 0, locked: true } }],
      process: [{ argv: true }, done],
      inspect: [{ ifArg: "Broken", then: notAudio("mic.flac"), else: quietEngine().inspect }],
    };
    window = await startMainWindow(scenario, { retentionClockStart: iso(NOW - 100 * DAY), retentionDays: 30 }, ({ raw }, documents) => {
      const add = (name: string, fields: Record<string, unknown>, files: string[]) => {
        meetingFolder(documents, `2025-03-01 - ${name}`, files);
        ids[name] = addMeeting(raw, { folder: `2025-03-01 - ${name}`, title: name, duration_s: 60, ...fields });
      };
      add("Processing", { status: "processing", expected_speakers: 3 }, ["mic.flac", "system.flac"]);
      add("Locked", { status: "recording" }, []);
      add("Broken", { status: "recording" }, ["mic.flac"]);
      add("Discarded", { status: "discarded" }, ["mic.flac", "debug.log"]);
      add("Expired", { status: "discarded", audio_deleted_at: iso(NOW - 8 * DAY) }, ["debug.log"]);
      add("Incomplete", { status: "ready", duration_s: null, started_at: iso(NOW) }, ["mic.flac", "system.flac"]);
      add("Old", { status: "ready", started_at: iso(NOW - 40 * DAY) }, ["mic.flac", "system.flac", "2025-03-01 - Old.md"]);
      // Its length was never known and its audio is gone: there is nothing left to measure.
      add("Pruned", { status: "ready", duration_s: null, audio_deleted_at: iso(NOW - 50 * DAY) }, ["2025-03-01 - Pruned.md"]);
    });
    const w = window;
    const status = () =>
      Object.fromEntries(
        (rows(w.library.raw, "SELECT title, status, error, audio_deleted_at IS NOT NULL AS gone FROM meetings ORDER BY id") as Array<Record<string, any>>).map(
          (row) => [row.title, [row.status, row.error, row.gone]],
        ),
      );
    await until(() => status().Processing?.[0] === "ready" && !status().Expired && status().Old?.[2] === 1, "upkeep", 30_000);
    expect(status()).toEqual({
      Processing: ["ready", null, 0],
      Locked: ["error", "interrupted", 0],
      Broken: ["error", "interrupted", 1],
      Discarded: ["discarded", null, 1],
      Incomplete: ["ready", null, 0],
      Old: ["ready", null, 1],
      Pruned: ["ready", null, 1],
    });
    const documents = w.documents;
    expect(w.engine.runs("settle")).toEqual([["settle", join(w.library.host.bases.appData, "recording-scratch"), "--dest", `2=${join(documents, "2025-03-01 - Locked")}`]]);
    expect(w.engine.runs("process")).toEqual([["process", join(documents, "2025-03-01 - Processing"), "--expected-speakers", "3"]]);
    expect(listing(join(documents, "2025-03-01 - Broken"))).toEqual([]);
    expect(listing(join(documents, "2025-03-01 - Discarded"))).toEqual(["debug.log"]);
    expect(existsSync(join(documents, "2025-03-01 - Expired"))).toBe(false);
    expect(listing(join(documents, "2025-03-01 - Old"))).toEqual(["2025-03-01 - Old.md"]);
    expect(rows(w.library.raw, "SELECT duration_s, audio_bytes FROM meetings WHERE id = ?", ids.Incomplete)).toEqual([{ duration_s: 300, audio_bytes: 2000 }]);
    expect(listing(join(documents, "2025-03-01 - Incomplete"))).toContain("transcript.json");
    expect(w.errors).toEqual([]);
  });

  it("names a recording that a kill interrupted after the title it was given, then processes it there", async () => {
    let id = 0;
    const scenario = { ...quietEngine(), process: [{ argv: true }, done] };
    window = await startMainWindow(scenario, {}, ({ raw }, documents) => {
      // The title was chosen while it recorded; the folder still has the name it started with.
      meetingFolder(documents, "2025-03-04 - Meeting 2217", ["mic.flac", "system.flac"]);
      id = addMeeting(raw, { folder: "2025-03-04 - Meeting 2217", title: "Design review", status: "recording", started_at: "2025-03-04T12:00:00.000Z" });
    });
    const w = window;
    const renamed = join(w.documents, "2025-03-04 - Design review");
    await until(() => rows(w.library.raw, "SELECT status FROM meetings WHERE id = ?", id)[0]?.status === "ready", "recovered and processed", 30_000);
    expect(rows(w.library.raw, "SELECT folder FROM meetings WHERE id = ?", id)).toEqual([{ folder: "2025-03-04 - Design review" }]);
    expect(existsSync(join(w.documents, "2025-03-04 - Meeting 2217"))).toBe(false);
    expect(w.engine.runs("process")).toEqual([["process", renamed]]);
    await until(() => existsSync(join(renamed, "2025-03-04 - Design review.md")), "the note named after the title");
    expect(w.errors).toEqual([]);
  });

  it("reports what the mover could not move and keeps those meetings' audio", async () => {
    const scenario = {
      ...quietEngine(),
      "settle-list": [{ out: { event: "scratch_entry", id: "1", locked: false, holds_audio: true } }],
      settle: [
        { out: { event: "error", fatal: false, message: "copy failed: disk full" } },
        { out: { event: "settled", id: "1", moved: [], failed: 1, locked: false } },
      ],
    };
    window = await startMainWindow(scenario, {}, ({ raw }, documents) => {
      meetingFolder(documents, "2025-03-01 - Call", ["mic.flac", "system.flac"]);
      addMeeting(raw, { folder: "2025-03-01 - Call", status: "recording" });
    });
    const w = window;
    expect(w.errors).toEqual(["A recording could not be moved into its meeting folder: copy failed: disk full"]);
    expect(rows(w.library.raw, "SELECT status, error, audio_deleted_at FROM meetings")).toEqual([{ status: "error", error: "interrupted", audio_deleted_at: null }]);
    expect(w.engine.runs("process")).toEqual([]);
  });
});

describe("recovering interrupted recordings", () => {
  it("deletes a track only when the engine says it holds no audio, never one it could not inspect or a good one", async () => {
    const good = quietEngine().inspect;
    const slowFolder = mkdtempSync(join(tmpdir(), "tolvek-slow-inspect-"));
    onTestFinished(() => rmSync(slowFolder, { recursive: true, force: true }));
    const slowStarted = join(slowFolder, "started");
    const scenario = {
      ...quietEngine(),
      process: [{ argv: true }, done],
      inspect: [
        { ifArg: "Slow", then: [{ touch: slowStarted }, { waitLine: "never" }] },
        { ifArg: "Failing", then: [{ out: { event: "error", fatal: true, message: "inspect failed during read at frame 480000: lost sync" } }, { exit: 1 }] },
        { ifArg: "Crashed", then: [{ err: "Segmentation fault\n" }, { exit: 139 }] },
        { ifArg: "One bad/system", then: notAudio("system.flac"), else: [{ ifArg: "Garbage", then: notAudio("track.flac") }] },
        { ifArg: "Slow", else: [{ ifArg: "Failing", else: [{ ifArg: "Crashed", else: [{ ifArg: "Garbage", else: good }] }] }] },
      ],
    };
    const ids: Record<string, number> = {};
    const starting = startMainWindow(scenario, {}, ({ raw }, documents) => {
      const add = (name: string, files: Record<string, number>) => {
        const folder = join(documents, `2025-03-01 - ${name}`);
        mkdirSync(folder, { recursive: true });
        for (const [file, size] of Object.entries(files)) writeFileSync(join(folder, file), Buffer.alloc(size, 1));
        const bytes = Object.values(files).reduce((sum, size) => sum + size, 0);
        ids[name] = addMeeting(raw, {
          folder: `2025-03-01 - ${name}`,
          title: name,
          status: "recording",
          duration_s: 60,
          audio_bytes: bytes,
          started_at: "2025-03-01T12:00:00.000Z",
        });
      };
      for (const name of ["Slow", "Failing", "Crashed", "One bad", "Garbage", "Good"]) add(name, { "mic.flac": 1000, "system.flac": 1000 });
      add("Empty", { "mic.flac": 0 });
    });
    // The slow inspection of each track passes its 10 s limit on the page's clock.
    for (const track of ["mic", "system"]) {
      await until(() => existsSync(slowStarted), `the slow inspection of ${track}.flac`);
      rmSync(slowStarted);
      await advance(10_500);
    }
    window = await starting;
    const w: MainWindow = window;
    const status = () =>
      Object.fromEntries(
        (rows(w.library.raw, "SELECT title, status, error, audio_deleted_at IS NOT NULL AS gone FROM meetings ORDER BY id") as Array<Record<string, any>>).map(
          (row) => [row.title, [row.status, row.error, row.gone]],
        ),
      );
    await until(() => status().Good?.[0] === "ready", "the good meeting processed", 30_000);
    const kept = ["error", "interrupted", 0];
    expect(status()).toEqual({
      Slow: kept,
      Failing: kept,
      Crashed: kept,
      "One bad": kept,
      Garbage: ["error", "interrupted", 1],
      Good: ["ready", null, 0],
      Empty: ["error", "interrupted", 1],
    });
    const files = (name: string) => listing(join(w.documents, `2025-03-01 - ${name}`)).filter((file) => file.endsWith(".flac"));
    for (const name of ["Slow", "Failing", "Crashed", "Good"]) expect(files(name), name).toEqual(["mic.flac", "system.flac"]);
    expect(files("One bad")).toEqual(["mic.flac"]);
    // The meeting is as long and as large as the track it kept (the engine reads 300 s).
    const figures = (name: string) => rows(w.library.raw, "SELECT duration_s, audio_bytes FROM meetings WHERE title = ?", name)[0];
    expect(figures("One bad")).toEqual({ duration_s: 300, audio_bytes: 1000 });
    expect(figures("Slow")).toEqual({ duration_s: 60, audio_bytes: 2000 });
    expect(files("Garbage")).toEqual([]);
    expect(files("Empty")).toEqual([]);
    expect(w.engine.runs("process")).toEqual([["process", join(w.documents, "2025-03-01 - Good")]]);
    expect(w.errors).toEqual([]);
  });
});

describe("retention", () => {
  it("only starts its clock on the first run, whatever the retention says", async () => {
    window = await startMainWindow(quietEngine(), { retentionDays: 1 }, ({ raw }, documents) => {
      meetingFolder(documents, "2025-01-01 - Old", ["mic.flac", "system.flac"]);
      addMeeting(raw, { folder: "2025-01-01 - Old", status: "ready", duration_s: 60, started_at: "2025-01-01T09:00:00.000Z" });
    });
    const w = window;
    const clock = () => rows<{ value: string }>(w.library.raw, "SELECT value FROM settings WHERE key = 'retention_clock_start'")[0]?.value;
    await until(() => clock() !== undefined, "clock start");
    await advance(1_000);
    expect(clock()).toBe(iso(NOW));
    expect(listing(join(w.documents, "2025-01-01 - Old"))).toEqual(["mic.flac", "system.flac"]);
  });
});
