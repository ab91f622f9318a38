// "debug.log" stays within its cap however many writers append to it.
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { openDebugWriter, truncatedLog } from "../../src/recording/DebugCaptureWriter";
import { startEngineHost, stopEngineHost, type EngineHost } from "../support/engineHost";

let engine: EngineHost;
let folder: string;
beforeEach(() => {
  engine = startEngineHost();
  folder = join(engine.host.bases.document, "Tolvek", "2025-03-04 - Call");
  mkdirSync(folder, { recursive: true });
});
afterEach(() => stopEngineHost(engine));

const line = (i: number) => `2025-03-04T09:30:00.000Z event_${String(i).padStart(3, "0")}\n`;

describe("debug log writer", () => {
  it("keeps the cap across writers and across what an earlier run left in the file", async () => {
    const cap = 400;
    writeFileSync(join(folder, "debug.log"), line(0).repeat(8));
    const writers = [openDebugWriter(folder, cap), openDebugWriter(folder, cap), openDebugWriter(folder, cap)];
    await Promise.all(Array.from({ length: 30 }, (_, i) => writers[i % 3].writeLog(line(i + 1))));
    const log = readFileSync(join(folder, "debug.log"), "utf8");
    expect(statSync(join(folder, "debug.log")).size).toBeLessThanOrEqual(cap);
    expect(log.startsWith(`[debug log middle truncated, cap ${cap} bytes]\n`)).toBe(true);
    expect(log.endsWith(line(30))).toBe(true);
    // Every line that survived is whole, and none written later went missing.
    const kept = log.split("\n").slice(1).filter((l) => l.startsWith("2025"));
    const numbers = kept.map((l) => Number(l.slice(-3)));
    expect(numbers).toEqual(Array.from({ length: numbers.length }, (_, i) => 30 - numbers.length + 1 + i));
  });

  it("cuts a truncated log at a character, never inside one", () => {
    const text = `${"é".repeat(300)}\n`;
    const cut = truncatedLog(text, 100);
    expect(new TextEncoder().encode(cut).length).toBeLessThanOrEqual(100);
    expect(cut).not.toContain("\uFFFD");
  });

  it("writes debug.json with two-space indentation and a final line break", async () => {
    await openDebugWriter(folder).writeJson({ status: "ready", error: null });
    expect(readFileSync(join(folder, "debug.json"), "utf8")).toBe('{\n  "status": "ready",\n  "error": null\n}\n');
  });
});
