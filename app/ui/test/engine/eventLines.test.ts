// The engine's own event lines (tests/engine/Protocol/event-lines.json, which the engine's
// protocol tests encode byte for byte), read the way the pages read a child's output: each
// line becomes one event holding exactly what the engine wrote, and the pages' readers find
// every field they look for under the key the engine uses.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fatalError, spawnEngine } from "../../src/engine/EngineClient";
import { eventName, isFatalError, type EngineEvent } from "../../src/engine/EngineEvent";
import {
  parseAudioDevice,
  parseMicMuteState,
  parseModelProgress,
  parseModelStatus,
  parseOutputDevice,
  parsePermissions,
} from "../../src/engine/EngineValues";
import { startEngineHost, stopEngineHost, until, type EngineHost } from "../support/engineHost";

interface GoldenLine {
  name: string;
  line: string;
}

const table = JSON.parse(
  readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../../../tests/engine/Protocol/event-lines.json"), "utf8"),
) as { lines: GoldenLine[] };
const golden = table.lines;

// The engine's keys are the snake_case of the pages' field names ("dataSourceID" is "data_source_id").
const snakeCase = (key: string) =>
  key
    .replace(/([a-z0-9])([A-Z])/g, "$1_$2")
    .replace(/([A-Z]+)([A-Z][a-z])/g, "$1_$2")
    .toLowerCase();

/** Every field a reader produced is the value the line holds under the engine's key. */
function expectReadFrom(source: unknown, read: object, what: string) {
  const fields = source as Record<string, unknown>;
  for (const [key, value] of Object.entries(read)) {
    expect(Object.hasOwn(fields, snakeCase(key)), `${what}: ${snakeCase(key)}`).toBe(true);
    expect(fields[snakeCase(key)], `${what}: ${snakeCase(key)}`).toEqual(value);
  }
}

// Readers by event: each checks that the reader takes every field it knows from the line.
const readers: Record<string, (event: EngineEvent, what: string) => void> = {
  error: (event, what) => {
    expect(isFatalError(event), what).toBe(true);
    expect(fatalError(event).message, what).toBe(event.message);
  },
  started: (event, what) => expectReadFrom(event.output_device, parseOutputDevice(event.output_device)!, what),
  output_route_changed: (event, what) =>
    expectReadFrom(event.output_device, parseOutputDevice(event.output_device)!, what),
  device: (event, what) => expectReadFrom(event, parseAudioDevice(event), what),
  permissions: (event, what) => expectReadFrom(event, parsePermissions(event), what),
  mic_mute_state: (event, what) => expectReadFrom(event, parseMicMuteState(event), what),
  progress: (event, what) => expectReadFrom(event, parseModelProgress(event), what),
  models_status: (event, what) => {
    for (const model of event.models as unknown[]) expectReadFrom(model, parseModelStatus(model), what);
  },
};

let engine: EngineHost;
const events = new Map<string, EngineEvent>();

beforeAll(async () => {
  engine = startEngineHost();
  // The whole table as one stream, cut at places that fall inside lines, so the pages
  // have to join pieces as they do with a real child's output.
  const text = golden.map((row) => `${row.line}\n`).join("");
  const pieces: { raw: string }[] = [];
  for (let at = 0; at < text.length; at += 97) pieces.push({ raw: text.slice(at, at + 97) });
  engine.scenario({ process: [...pieces, { exit: 0 }] });
  const received: EngineEvent[] = [];
  await spawnEngine(["process"], (event) => received.push(event));
  await until(() => received.some((event) => eventName(event) === "closed"), "the child to close");
  const lines = received.filter((event) => eventName(event) !== "closed");
  expect(lines).toHaveLength(golden.length);
  golden.forEach((row, i) => events.set(row.name, lines[i]));
});
afterAll(() => stopEngineHost(engine));

describe("the engine's event lines", () => {
  it("each become one event holding exactly what the engine wrote", () => {
    for (const row of golden) {
      // Integers beyond 2^53 cannot survive as JavaScript numbers: they come out rounded
      // (the pages' integer checks refuse such ids; the ids they send are all below it).
      const representable = row.line.replace(/-?\d{16,}/g, (digits) => String(Number(digits)));
      expect(JSON.stringify(events.get(row.name)), row.name).toBe(representable);
    }
  });

  it("carry their event name, except the inspect result which has none", () => {
    for (const row of golden) {
      const written = (JSON.parse(row.line) as Record<string, unknown>).event;
      expect(eventName(events.get(row.name)), row.name).toBe(written);
    }
    expect(golden.filter((row) => eventName(events.get(row.name)) === undefined).map((row) => row.name)).toEqual([
      "inspect result has no event key",
    ]);
  });

  it("give the pages' readers every field under the key they look for", () => {
    let read = 0;
    for (const row of golden) {
      const event = events.get(row.name)!;
      const reader = readers[eventName(event) ?? ""];
      if (!reader) continue;
      reader(event, row.name);
      read += 1;
    }
    // Every reader has at least one line to read.
    const named = new Set(golden.map((row) => eventName(events.get(row.name))));
    expect(Object.keys(readers).filter((name) => !named.has(name))).toEqual([]);
    expect(read).toBeGreaterThan(Object.keys(readers).length);
  });
});
