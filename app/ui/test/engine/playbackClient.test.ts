// The playback client against a scripted `playback` child: start-up, acknowledgements by
// id, stale states, superseded commands, failures and disposal.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { EngineChild } from "../../src/engine/EngineClient";
import { spawnPlayback } from "../../src/engine/EngineCommands";
import { openPlayback, type PlaybackSnapshot } from "../../src/engine/PlaybackClient";
import { micGateWindows } from "../../src/engine/PlaybackPosition";
import { advance, settle, startEngineHost, stopEngineHost, until, useFakeClock, type EngineHost, type Step } from "../support/engineHost";

let engine: EngineHost;
beforeEach(() => {
  engine = startEngineHost();
  useFakeClock();
});
afterEach(() => stopEngineHost(engine));

const state = (seq: number, lastId: number, fields: Record<string, unknown> = {}) => ({
  seq,
  last_id: lastId,
  source_s: 0,
  duration_s: 60,
  requested_rate: 1,
  effective_rate: 1,
  transport: "paused",
  preview: null,
  muted: { mic: false, system: false },
  ...fields,
});
const ack = (id: number, seq: number, fields: Record<string, unknown> = {}): Step => ({ out: { event: "playback_ack", id, state: state(seq, id, fields) } });
const next: Step = { waitLine: "" };
const startUp: Step[] = [{ out: { event: "playback_ready", duration_s: 60, state: state(0, 0) } }, next, ack(1, 1), next, ack(2, 2)];

const source = { paths: { mic: "/m/mic.flac", system: "/m/system.flac" } };

async function open(steps: Step[], options: Parameters<typeof openPlayback>[2] = {}) {
  engine.scenario({ playback: steps });
  const lines: string[] = [];
  let child: EngineChild | null = null;
  const spawn = async (mic: string, system: string) => {
    child = await spawnPlayback(mic, system);
    const send = child.send.bind(child);
    child.send = (line) => {
      lines.push(line);
      return send(line);
    };
    return child;
  };
  const client = await openPlayback(source, { spawn }, options);
  return { client, lines, child: () => child as unknown as EngineChild };
}

describe("playback client", () => {
  it("starts with the gate and the rate, then matches acknowledgements by id and drops stale states", async () => {
    const { client, lines } = await open(
      [
        ...startUp,
        next,
        next,
        { out: { event: "playback_error", id: 3, kind: "protocol", message: "Seek superseded by a newer source command", fatal: false } },
        { out: { event: "playback_state", ...state(5, 3, { source_s: 12, transport: "playing" }) } },
        { out: { event: "playback_state", ...state(4, 3, { source_s: 3 }) } },
        ack(4, 6, { source_s: 20, transport: "playing" }),
        { waitLine: "never" },
      ],
      { rate: 1.5, micGate: micGateWindows([{ start: 1, end: 2 }, { start: 2.2, end: 3 }, { start: 9, end: Number.NaN }]) },
    );
    expect(client.snapshot()).toMatchObject({ status: "paused", durationS: 60, message: "" });
    expect(lines.map((line) => JSON.parse(line))).toEqual([
      { op: "gate", id: 1, windows: [{ start: 0.85, end: 3.3 }] },
      { op: "rate", id: 2, r: 1.5 },
    ]);
    const seen: PlaybackSnapshot[] = [];
    client.subscribe((snapshot) => seen.push(snapshot));
    const first = client.seek(10, true).catch((error: Error) => error.message);
    const second = client.seek(80, true);
    expect(await first).toBe("Seek superseded by a newer source command");
    await second;
    expect(JSON.parse(lines[2])).toEqual({ op: "seek", id: 3, s: 10, play: true });
    expect(JSON.parse(lines[3])).toEqual({ op: "seek", id: 4, s: 60, play: true });
    expect(seen.map((s) => [s.status, s.currentTimeS])).toEqual([
      ["playing", 12],
      ["playing", 20],
    ]);
    client.dispose();
  });

  it("seeks back to the start when toggled at the end, and keeps the play intent of an older end", async () => {
    const { client, lines } = await open([
      ...startUp,
      { out: { event: "playback_state", ...state(3, 2, { source_s: 60, transport: "ended" }) } },
      next,
      ack(3, 4, { source_s: 0, transport: "playing" }),
      next,
      { waitLine: "never" },
    ]);
    await until(() => client.snapshot().currentTimeS === 60, "the end");
    await client.toggle();
    expect(JSON.parse(lines[2])).toEqual({ op: "seek", id: 3, s: 0, play: true });
    expect(client.snapshot().status).toBe("playing");
    client.dispose();
  });

  it("fails as a whole when a mute is refused, and reports a missing track as unavailable", async () => {
    const refused = await open([...startUp, next, { out: { event: "playback_error", id: 3, kind: "protocol", message: "Invalid mute command", fatal: false } }, { waitLine: "never" }]);
    refused.client.setMuted("mic", true);
    await until(() => refused.client.snapshot().status === "error", "failure");
    expect(refused.client.snapshot().message).toBe("Invalid mute command");

    engine.scenario({ playback: [{ out: { event: "playback_error", kind: "missing", message: "Missing mic audio", fatal: true } }, { waitLine: "never" }] });
    const missing = await openPlayback(source);
    expect(missing.snapshot()).toMatchObject({ status: "unavailable", message: "Missing mic audio" });
    await expect(missing.seek(1, false)).rejects.toThrow("Playback controller is closed.");
  });

  it("opens nothing without a source, and times out a silent start", async () => {
    const none = await openPlayback(null);
    expect(none.snapshot()).toMatchObject({ status: "unavailable", message: "Audio is not available for this meeting." });
    await none.toggle();

    engine.scenario({ playback: [{ waitLine: "never" }] });
    const opening = openPlayback(source);
    await advance(10_000, 500);
    expect((await opening).snapshot()).toMatchObject({ status: "error", message: "Playback startup timed out after 10000 ms." });
  });

  it("disposes: pending commands fail, quit is sent, a child that stays is killed after 1 s", async () => {
    const { client, lines, child } = await open([...startUp, next, next, { onSignal: "ignore" }, { waitLine: "never" }]);
    const kill = vi.spyOn(child(), "kill");
    const pending = client.seek(5, false).catch((error: Error) => error.message);
    await settle();
    client.dispose();
    expect(await pending).toBe("Playback controller disposed.");
    await until(() => lines.length === 4, "quit line");
    expect(JSON.parse(lines[3])).toEqual({ op: "quit", id: 4 });
    await advance(900, 300);
    expect(kill).not.toHaveBeenCalled();
    await advance(200, 100);
    expect(kill).toHaveBeenCalledOnce();
  });

  it("cancels loading on abort", async () => {
    engine.scenario({ playback: [{ waitLine: "never" }] });
    const abort = new AbortController();
    const opening = openPlayback(source, {}, { signal: abort.signal });
    abort.abort();
    await expect(opening).rejects.toMatchObject({ name: "AbortError", message: "Playback loading was cancelled." });
  });
});
