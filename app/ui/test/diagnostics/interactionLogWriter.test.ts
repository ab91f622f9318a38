// A window's interaction log file behind the fake host: batching, the switch, rotation at
// 4 MiB, failures, and the tidying of empty files left by earlier runs.
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  createInteractionLogWriter,
  logNamespace,
  ROTATE_AT_BYTES,
  sanitizeLabel,
  type InteractionLogWriter,
  type WriterStatus,
} from "../../src/diagnostics/InteractionLogWriter";
import { deleteStaleInteractionLogs } from "../../src/diagnostics/StaleInteractionLogs";
import { useTransport } from "../../src/host";
import { resetEventHandlers } from "../../src/host/events";
import { FakeHost } from "../fakeHost/FakeHost";
import { until } from "../support/engineHost";

let host: FakeHost | null = null;
const writers: InteractionLogWriter[] = [];

function open(label = "main"): { host: FakeHost; folder: string } {
  resetEventHandlers();
  host = new FakeHost();
  useTransport(host.connect(label));
  return { host, folder: join(host.bases.appData, "interaction-log") };
}

async function writer(label = "main", enabled = true): Promise<InteractionLogWriter> {
  const made = createInteractionLogWriter(label);
  writers.push(made);
  made.setEnabled(enabled);
  await made.ready;
  return made;
}

afterEach(async () => {
  for (const made of writers.splice(0)) await made.close().catch(() => undefined);
  useTransport(null);
  resetEventHandlers();
  host?.dispose();
  host = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** An enabled main-window writer and the statuses it reports. */
async function watchedWriter(): Promise<{ log: InteractionLogWriter; seen: WriterStatus[] }> {
  open();
  const log = await writer();
  const seen: WriterStatus[] = [];
  log.subscribe((status) => seen.push(status));
  return { log, seen };
}

const lines = (path: string) =>
  readFileSync(path, "utf8")
    .split("\n")
    .filter((line) => line !== "")
    .map((line) => JSON.parse(line));

describe("log file names", () => {
  it.each<[string, string]>([
    ["main", "main"],
    ["onboarding:models", "onboarding_models"],
    ["fenêtre/../x", "fen_tre_.._x"],
    ["", "window"],
    ["a".repeat(50), "a".repeat(40)],
  ])("label %j is written as %j", (label, sanitized) => expect(sanitizeLabel(label)).toBe(sanitized));

  it("joins label, time and a short random part", () => {
    expect(logNamespace("main", 1741080600000, "0b0c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3")).toBe("main-1741080600000-0b0c1d2e-3f4");
  });
});

describe("interaction log writer", () => {
  it("appends batched records as JSON lines, from a small window too", async () => {
    const { folder } = open("popover");
    const log = await writer("popover");
    expect(log.status).toBe("ready");
    expect(log.path).toBe(join(folder, `interaction-${log.namespace}.jsonl`));
    expect(log.namespace).toMatch(/^popover-\d+-[0-9a-f-]{12}$/);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    log.append({ kind: "press", id: "popover-0" });
    log.append({ kind: "press", id: "popover-1" });
    await vi.advanceTimersByTimeAsync(249);
    expect(existsSync(log.path!)).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await until(() => existsSync(log.path!) && readFileSync(log.path!, "utf8").endsWith("\n"), "the batch");
    expect(readFileSync(log.path!, "utf8")).toBe('{"kind":"press","id":"popover-0"}\n{"kind":"press","id":"popover-1"}\n');
  });

  it("drops queued records when switched off and resumes the same file when switched on", async () => {
    const { log, seen } = await watchedWriter();
    log.append({ n: 1 });
    await log.flush();
    log.append({ n: 2 });
    log.setEnabled(false);
    log.append({ n: 3 });
    await log.flush();
    log.setEnabled(true);
    log.append({ n: 4 });
    await log.flush();
    expect(lines(log.path!)).toEqual([{ n: 1 }, { n: 4 }]);
    expect(seen).toEqual(["ready", "disabled", "ready"]);
  });

  it("starts disabled and writes nothing until the setting turns it on", async () => {
    const { folder } = open();
    const log = await writer("main", false);
    expect(log.status).toBe("disabled");
    log.append({ n: 1 });
    await log.flush();
    expect(readdirSync(folder)).toEqual([]);
  });

  it("rotates into '.1' (replacing an older one) before the file would pass 4 MiB", async () => {
    open();
    const log = await writer();
    const path = log.path!;
    const record = { kind: "press", id: "main-9" };
    const line = `${JSON.stringify(record)}\n`;
    // Exactly 4 MiB after this batch: no rotation yet.
    writeFileSync(path, "x".repeat(ROTATE_AT_BYTES - line.length));
    writeFileSync(`${path}.1`, "older");
    log.append(record);
    await log.flush();
    expect(statSync(path).size).toBe(ROTATE_AT_BYTES);
    expect(readFileSync(`${path}.1`, "utf8")).toBe("older");
    // One more byte would pass it: the full file becomes ".1", the new lines start a fresh one.
    log.append(record);
    await log.flush();
    expect(statSync(`${path}.1`).size).toBe(ROTATE_AT_BYTES);
    expect(readFileSync(path, "utf8")).toBe(line);
  });

  it("writes a batch larger than 4 MiB whole into an empty file", async () => {
    open();
    const log = await writer();
    log.append({ text: "y".repeat(ROTATE_AT_BYTES) });
    await log.flush();
    expect(existsSync(`${log.path}.1`)).toBe(false);
    expect(statSync(log.path!).size).toBeGreaterThan(ROTATE_AT_BYTES);
  });

  it("fails when the folder cannot be made", async () => {
    const { folder } = open();
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    writeFileSync(folder, "not a folder");
    const broken = await writer();
    expect([broken.status, broken.path]).toEqual(["failed", null]);
    expect(errors).toHaveBeenCalledWith("interaction log start failed", expect.anything());
  });

  it("fails for good when a write fails", async () => {
    const { folder } = open();
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const log = await writer();
    mkdirSync(join(folder, `interaction-${log.namespace}.jsonl`));
    log.append({ n: 1 });
    await log.flush();
    expect(log.status).toBe("failed");
    expect(errors).toHaveBeenCalledWith("interaction log write failed", expect.anything());
    log.setEnabled(true);
    log.append({ n: 2 });
    expect(log.status).toBe("failed");
  });

  it("flushes on close and then takes nothing more", async () => {
    const { log, seen } = await watchedWriter();
    log.append({ n: 1 });
    await log.close();
    log.append({ n: 2 });
    log.setEnabled(false);
    await log.flush();
    expect(lines(log.path!)).toEqual([{ n: 1 }]);
    expect(seen).toEqual(["ready"]);
  });
});

describe("stale interaction logs", () => {
  it("removes only empty log files older than a minute, and never fails", async () => {
    const { folder } = open();
    expect(await deleteStaleInteractionLogs()).toBe(0);
    mkdirSync(folder, { recursive: true });
    const now = Date.now();
    const files: Array<[string, string, number]> = [
      ["interaction-main-1-a.jsonl", "", 120_000],
      ["interaction-main-1-a.jsonl.1", "", 120_000],
      ["interaction-main-2-b.jsonl", "{}\n", 120_000],
      ["interaction-main-3-c.jsonl", "", 30_000],
      ["other.jsonl", "", 120_000],
      ["interaction-main-4-d.txt", "", 120_000],
    ];
    for (const [name, text, age] of files) {
      writeFileSync(join(folder, name), text);
      utimesSync(join(folder, name), (now - age) / 1000, (now - age) / 1000);
    }
    expect(await deleteStaleInteractionLogs(now)).toBe(2);
    expect(readdirSync(folder).sort()).toEqual([
      "interaction-main-2-b.jsonl",
      "interaction-main-3-c.jsonl",
      "interaction-main-4-d.txt",
      "other.jsonl",
    ]);
  });
});
