// Start-up on a library that a crash left behind, and the duties of an idle runtime.
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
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
