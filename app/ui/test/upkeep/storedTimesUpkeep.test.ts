// The idle duties on times that the sqlite3 tool wrote, in a zone ahead of UTC (Kolkata,
// UTC+5:30): a time without a zone is UTC, so nothing is removed hours early, and julian
// days and Unix seconds are read rather than skipped for ever.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";

vi.hoisted(() => {
  process.env.TZ = "Asia/Kolkata";
});

import { dayLabel, formatClockTime } from "../../src/ui/TimeFormat";
import { localDate, localTime } from "../../src/exports/LocalTime";
import { addMeeting, rows } from "../library/support/rows";
import { quietEngine, startMainWindow, stopMainWindow, listing, type MainWindow } from "../recording/support/mainWindow";
import { advance, until } from "../support/engineHost";

let window: MainWindow | null = null;
afterEach(async () => {
  await stopMainWindow(window);
  window = null;
});

// The fake clock's now, as the sqlite3 tool writes it.
const NOW = "'2025-03-04 09:30:00'";
const DAY = 86_400_000;

describe("idle duties on times another tool wrote", () => {
  it("removes old discards and expired audio by the instants, never early", async () => {
    const ids: Record<string, number> = {};
    const settings = { retentionDays: 30, retentionClockStart: new Date(Date.parse("2025-03-04T09:30:00.000Z") - 100 * DAY).toISOString() };
    window = await startMainWindow(quietEngine(), settings, ({ raw, dbPath }, documents) => {
      const add = (name: string, status: string, column: string, time: string, files: string[]) => {
        const folder = `2025-02-01 - ${name}`;
        mkdirSync(join(documents, folder), { recursive: true });
        for (const file of files) writeFileSync(join(documents, folder, file), Buffer.alloc(1000, 1));
        ids[name] = addMeeting(raw, { folder, title: name, status, duration_s: 60 });
        execFileSync("sqlite3", [dbPath, `UPDATE meetings SET ${column} = ${time} WHERE id = ${ids[name]}`]);
      };
      // Seven days less three hours ago: read as Kolkata's local time, five and a half hours earlier.
      add("Recent discard", "discarded", "audio_deleted_at", `datetime(${NOW}, '-7 days', '+3 hours')`, ["debug.log"]);
      add("Julian discard", "discarded", "audio_deleted_at", `julianday(${NOW}, '-8 days')`, ["debug.log"]);
      add("Unix discard", "discarded", "audio_deleted_at", `unixepoch(${NOW}, '-8 days')`, ["debug.log"]);
      add("Young", "ready", "started_at", `datetime(${NOW}, '-30 days', '+3 hours')`, ["mic.flac", "system.flac"]);
      add("Julian aged", "ready", "started_at", `julianday(${NOW}, '-31 days')`, ["mic.flac", "system.flac"]);
      add("Unix aged", "ready", "started_at", `unixepoch(${NOW}, '-31 days')`, ["mic.flac", "system.flac"]);
      add("Python aged", "ready", "started_at", "'2025-02-01T09:00:00.000000+00:00'", ["mic.flac", "system.flac"]);
    });
    const w = window;
    const state = () =>
      Object.fromEntries(
        rows<{ title: string; gone: number }>(w.library.raw, "SELECT title, audio_deleted_at IS NOT NULL AS gone FROM meetings ORDER BY id").map((row) => [
          row.title,
          row.gone,
        ]),
      );
    await until(() => !("Julian discard" in state()) && !("Unix discard" in state()) && state()["Python aged"] === 1, "idle duties", 30_000);
    await advance(1_000);
    expect(state()).toEqual({ "Recent discard": 1, Young: 0, "Julian aged": 1, "Unix aged": 1, "Python aged": 1 });
    expect(existsSync(join(w.documents, "2025-02-01 - Recent discard"))).toBe(true);
    expect(existsSync(join(w.documents, "2025-02-01 - Julian discard"))).toBe(false);
    expect(listing(join(w.documents, "2025-02-01 - Young"))).toEqual(["mic.flac", "system.flac"]);
    expect(listing(join(w.documents, "2025-02-01 - Unix aged"))).toEqual([]);
    expect(w.errors).toEqual([]);
  });
});

describe("times shown half an hour off the hour", () => {
  it.each([
    ["2026-12-18 03:13:38", "08:43"],
    ["2026-12-18T03:13:38.123456", "08:43"],
    ["1797563618", "08:43"],
    ["2461392.63446759", "08:43"],
    ["2026-12-17T22:13:38-05:00", "08:43"],
    ["2026-12-18 20:00:00", "01:30"],
  ])("shows %s at %s local time", (stored, clock) => {
    expect(formatClockTime(stored, "24h")).toBe(clock);
    expect(localTime(stored)).toBe(clock);
    const date = clock === "01:30" ? "2026-12-19" : "2026-12-18";
    expect(localDate(stored)).toBe(date);
    expect(dayLabel(stored, new Date("2026-12-19T12:00:00Z"))).toBe(clock === "01:30" ? "today" : "yesterday");
  });
});
