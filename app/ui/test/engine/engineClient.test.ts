// The process layer and the engine commands against the fake engine script.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appendStderrTail, splitLines } from "../../src/engine/ChildOutput";
import {
  isTracked,
  queryEngine,
  runEngineQuery,
  spawnEngine,
  stopRecorder,
  trackChild,
  type EngineChild,
} from "../../src/engine/EngineClient";
import {
  computeEmbeddings,
  listDevices,
  readAppIcon,
  readVersion,
  recordArguments,
  settleLeftoverRecordings,
  startProcessing,
  startRecorder,
} from "../../src/engine/EngineCommands";
import type { EngineEvent } from "../../src/engine/EngineEvent";
import { advance, settle, startEngineHost, stopEngineHost, until, useFakeClock, type EngineHost } from "../support/engineHost";

let engine: EngineHost;
beforeEach(() => {
  engine = startEngineHost();
});
afterEach(() => stopEngineHost(engine));

const unit = (i: number) => Array.from({ length: 256 }, (_, k) => (k === i % 256 ? 1 : 0));

describe("child output", () => {
  it("splits lines only at line breaks and carries the rest", () => {
    expect(splitLines("", '{"a":1}\n{"b":2}\n{"c"')).toEqual({ lines: ['{"a":1}', '{"b":2}'], rest: '{"c"' });
    expect(splitLines('{"c"', ":3}\r\n")).toEqual({ lines: ['{"c":3}\r'], rest: "" });
  });

  it("keeps at most 4096 bytes of standard error, from a line start and a whole character", () => {
    const burst = Array.from({ length: 400 }, (_, i) => `line ${i} ${"é".repeat(10)}`).join("\n");
    const tail = appendStderrTail("", burst);
    expect(new TextEncoder().encode(tail).length).toBeLessThanOrEqual(4096);
    expect(tail.startsWith("line ")).toBe(true);
    expect(tail.endsWith("line 399 éééééééééé")).toBe(true);
    const noBreaks = appendStderrTail("", "é".repeat(3000));
    expect(noBreaks).toBe("é".repeat(2048));
  });

  it("delivers whole events of split pieces, drops junk, and closes with the stderr tail", async () => {
    engine.scenario({
      record: [
        { raw: '{"event":"mic_attaching","device":"Mic","uid":"m"}\n{"event":"started"' },
        { sleepMs: 50 },
        { raw: ',"out":"/x"}\nnot json\n\n{"event":"level","mic_dbfs":-20,"system_dbfs":-30}\n{"event":"partial"' },
        { err: `${"x".repeat(6000)}\n[track-writer] ok\n` },
        { exit: 0 },
      ],
    });
    const events: EngineEvent[] = [];
    await spawnEngine(["record"], (event) => events.push(event));
    await until(() => events.some((e) => e.event === "closed"), "closed");
    expect(events.map((e) => e.event)).toEqual(["mic_attaching", "started", "level", "closed"]);
    expect(events[3]).toEqual({ event: "closed", code: 0, signal: null, stderr_tail: "[track-writer] ok\n" });
  });
});

describe("queries", () => {
  it("resolves with a result the child wrote before anyone listened", async () => {
    engine.scenario({ version: [{ out: { event: "version", version: "0.5.5", commit: "abc" } }, { sleepMs: 3000 }] });
    let child: EngineChild | null = null;
    const sent = engine.host.send;
    let answered = false;
    engine.host.send = (only, event, payload) => {
      sent(only, event, payload);
      answered ||= String((payload as { data?: unknown }).data ?? "").includes('"version"');
    };
    const slowSpawn = async (args: readonly string[]) => {
      const spawned = (child = await spawnEngine(args));
      await until(() => answered, "the answer on standard output");
      await settle();
      return spawned;
    };
    await expect(readVersionWith(slowSpawn)).resolves.toEqual({ version: "0.5.5", commit: "abc" });
    expect(isTracked(child as unknown as EngineChild)).toBe(false);
  });

  it("fails on a fatal error, on an early end and on a malformed answer", async () => {
    engine.scenario({ version: [{ out: { event: "error", fatal: true, message: "broken build" } }] });
    await expect(readVersion()).rejects.toThrow("broken build");
    engine.scenario({ version: [{ out: { event: "error", fatal: false, message: "warning" } }, { exit: 0 }] });
    await expect(readVersion()).rejects.toThrow("Sidecar command closed before returning a result.");
    engine.scenario({ version: [{ out: { event: "version", version: "", commit: "abc" } }] });
    await expect(readVersion()).rejects.toThrow("Sidecar version response is malformed.");
  });

  it("times out while the child is still starting and kills it once it exists", async () => {
    useFakeClock();
    let release: () => void = () => undefined;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const killed = vi.fn(async () => undefined);
    const fake: EngineChild = { pid: 1, send: async () => undefined, interrupt: async () => undefined, kill: killed, onEvent: () => () => undefined };
    const query = queryEngine(["version"], "version", () => 1, 10_000, { spawn: async () => (await gate, fake) });
    const outcome = query.catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await outcome).toBe("Sidecar command timed out after 10000 ms.");
    release();
    await settle();
    expect(killed).toHaveBeenCalledOnce();
  });

  it("untracks a child whose end was already buffered", async () => {
    engine.scenario({ version: [{ exit: 0 }] });
    let ended = false;
    const send = engine.host.send;
    engine.host.send = (only, event, payload) => {
      send(only, event, payload);
      ended ||= (payload as { kind?: string }).kind === "terminated";
    };
    const child = await spawnEngine(["version"]);
    await until(() => ended, "the child's end");
    await settle();
    trackChild(child);
    expect(isTracked(child)).toBe(false);
  });
});

async function readVersionWith(spawn: (args: readonly string[]) => Promise<EngineChild>) {
  return runEngineQuery({
    args: ["version"],
    timeoutMs: 10_000,
    timeoutError: () => new Error("timed out"),
    spawn,
    receive: (event) => (event.event === "version" ? { value: { version: event.version, commit: event.commit } } : undefined),
  });
}

describe("commands", () => {
  it("builds the recorder's arguments in the documented order and never asks for debug output", async () => {
    const args = recordArguments({
      outDir: "/m",
      scratchDir: "/s/7",
      inputUids: ["usb", "built-in"],
      excludedBundleIds: ["org.gnome.Settings"],
      autoSwitch: true,
    });
    expect(args).toEqual([
      "record", "--out", "/m", "--scratch", "/s/7", "--input", "usb", "--input", "built-in",
      "--exclude", "org.gnome.Settings", "--auto-switch-input",
    ]);
    engine.scenario({ record: [{ argv: true }] });
    const events: EngineEvent[] = [];
    await startRecorder({ outDir: "/m", inputUids: [], excludedBundleIds: [], listener: (e) => events.push(e) });
    await until(() => events.some((e) => e.event === "argv"));
    expect(events[0].args).toEqual(["--out", "/m"]);
  });

  it("stops a recorder that ignores everything: stop, SIGINT after 5 s, kill after 5 s more", async () => {
    useFakeClock();
    engine.scenario({ record: [{ onSignal: "ignore" }, { out: { event: "started" } }, { waitLine: "never" }] });
    const events: EngineEvent[] = [];
    const child = await startRecorder({ outDir: "/m", inputUids: [], excludedBundleIds: [], listener: (e) => events.push(e) });
    await until(() => events.length > 0, "started");
    const sent = vi.spyOn(child, "send");
    const interrupted = vi.spyOn(child, "interrupt");
    const killed = vi.spyOn(child, "kill");
    const stopping = stopRecorder(child);
    await advance(4_750);
    expect(sent).toHaveBeenCalledWith("stop");
    expect(interrupted).not.toHaveBeenCalled();
    await advance(500);
    expect(interrupted).toHaveBeenCalledOnce();
    expect(killed).not.toHaveBeenCalled();
    await advance(5_000);
    await stopping;
    expect(killed).toHaveBeenCalledOnce();
    await until(() => events.some((e) => e.event === "closed"));
  });

  it("turns a processing child that ends without a word into a fatal error before its end", async () => {
    engine.scenario({});
    const events: EngineEvent[] = [];
    await startProcessing("/m", 3, (e) => events.push(e));
    await until(() => events.some((e) => e.event === "closed"));
    expect(events.map((e) => [e.event, e.message ?? e.code])).toEqual([
      ["error", "Processing sidecar exited before completion."],
      ["closed", 2],
    ]);
  });

  it("treats a devices listing cut short as an error, not as the devices seen so far", async () => {
    const device = (uid: string) => ({ event: "device", uid, name: uid, transport: "usb", input_channels: 1, output_channels: 0 });
    engine.scenario({ devices: [{ out: device("a") }, { out: device("b") }, { exit: 0 }] });
    expect((await listDevices()).map((d) => d.uid)).toEqual(["a", "b"]);
    engine.scenario({ devices: [{ out: device("a") }, { out: device("b") }, { exit: 139 }] });
    await expect(listDevices()).rejects.toThrow("Sidecar command closed before returning a result.");
  });

  it("settles leftover recordings: none listed, failures pending, a mover without an exit status", async () => {
    engine.scenario({ "settle-list": [] });
    await expect(settleLeftoverRecordings("/scratch", async () => "/m")).resolves.toEqual({ moved: 0, failures: [], pending: [] });

    engine.scenario({
      "settle-list": [
        { out: { event: "scratch_entry", id: "4", locked: false, holds_audio: true } },
        { out: { event: "scratch_entry", id: "5", locked: false, holds_audio: true } },
      ],
      settle: [
        { argv: true },
        { out: { event: "error", fatal: false, message: "meeting folder is missing, audio kept in /scratch/5" } },
        { out: { event: "settled", id: "4", moved: ["mic.flac", "system.flac"], failed: 0, locked: false } },
        { out: { event: "settled", id: 5, moved: [], failed: 2, locked: false } },
      ],
    });
    const outcome = await settleLeftoverRecordings("/scratch", async (id) => (id === 4 ? "/m/four" : undefined));
    expect(outcome).toEqual({ moved: 2, failures: ["meeting folder is missing, audio kept in /scratch/5"], pending: [5] });

    engine.scenario({ "settle-list": [{ onSignal: [] }, { out: { event: "scratch_entry", id: "4" } }, { waitLine: "never" }] });
    const spawned: EngineChild[] = [];
    const crashing = settleLeftoverRecordings("/scratch", async () => "/m", undefined, 120_000, async (args) => {
      const child = await spawnEngine(args);
      spawned.push(child);
      return child;
    });
    await until(() => spawned.length === 1);
    await new Promise((resolve) => setTimeout(resolve, 300));
    await spawned[0].kill();
    await expect(crashing).rejects.toThrow("The recording mover was stopped by signal 9.");
  });

  it("refuses an app icon of the wrong size and kills its child", async () => {
    engine.scenario({
      "app-icon": [{ waitLine: "" }, { out: { event: "app_icon", bundle_id: "us.zoom.Zoom", status: "found", png_base64: "iVBORw0KGgo=", width: 64, height: 64 } }, { waitLine: "never" }],
    });
    let child: EngineChild | null = null;
    const spawn = async (args: readonly string[]) => (child = await spawnEngine(args));
    // A time-out far above the child's start-up: the answer, not the clock, must end the query.
    await expect(readAppIcon("us.zoom.Zoom", 20_000, spawn)).rejects.toThrow("Sidecar app icon response is malformed.");
    const events: EngineEvent[] = [];
    (child as unknown as EngineChild).onEvent((e) => events.push(e));
    await until(() => events.some((e) => e.event === "closed"), "killed child");
    expect(events.at(-1)?.signal).toBe(9);
  });

  it("fails an embedding batch that holds a segment nobody asked for, even when the counts agree", async () => {
    const done = (embedded: number) => ({ event: "embeddings_done", model_id_embedding: "emb", embedded_segments: embedded, skipped_segments: 0, unembedded_segments: 0 });
    engine.scenario({
      embed: [
        { waitLine: "" },
        { out: { event: "embedding", segment_id: 1, start: 0, end: 4, embedding: unit(1) } },
        { out: { event: "embedding", segment_id: 9, start: 0, end: 4, embedding: unit(2) } },
        { out: done(2) },
      ],
    });
    await expect(computeEmbeddings("/m/system.flac", [{ segmentId: 1, start: 0, end: 4 }])).rejects.toThrow(
      "Sidecar returned an unrequested embedding segment.",
    );
    engine.scenario({
      embed: [{ waitLine: "" }, { out: { event: "embedding", segment_id: 1, start: 0, end: 4, embedding: unit(1) } }, { out: done(1) }],
    });
    const batch = await computeEmbeddings("/m/system.flac", [{ segmentId: 1, start: 0, end: 4 }]);
    expect(batch.embeddings.map((e) => e.segmentId)).toEqual([1]);
    expect(batch.modelIdEmbedding).toBe("emb");
  });
});
