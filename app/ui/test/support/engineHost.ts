// A fake host whose engine plays a scenario the test writes, with fake timers for the
// page's clocks while the engine children run in real time.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { vi } from "vitest";
import { resetEngineClient } from "../../src/engine/EngineClient";
import { useTransport } from "../../src/host";
import { resetEventHandlers } from "../../src/host/events";
import { FakeHost } from "../fakeHost/FakeHost";

/** A step of the fake engine (see test/fakeEngine/tolvek-core.mjs). */
export type Step = Record<string, unknown>;
export type Scenario = Record<string, Step[]>;

/** The page's timers and clock are fake; the engine's processes and the host's I/O are not. */
export function useFakeClock(now = "2025-03-04T09:30:00.000Z"): void {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"], now: new Date(now) });
}

const realTick = () => new Promise<void>((resolve) => setImmediate(resolve));
// Taken before any test fakes the clock: polling sleeps in real time, so the children
// and the host's I/O get the processor instead of a busy loop.
const realSetTimeout = globalThis.setTimeout;
const pause = (ms: number) => new Promise<void>((resolve) => realSetTimeout(resolve, ms));

/** Waits in real time (I/O of the engine children goes on) until `condition` holds. */
export async function until(condition: () => boolean | Promise<boolean>, what = "condition", timeoutMs = 60_000): Promise<void> {
  const deadline = performance.now() + timeoutMs;
  while (!(await condition())) {
    if (performance.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await realTick();
    await pause(2);
  }
}

/** Lets pending promise chains settle without moving the fake clock. */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await realTick();
}

/** Advances the fake clock in steps, letting real I/O run between them. */
export async function advance(ms: number, stepMs = 250): Promise<void> {
  for (let left = ms; left > 0; left -= stepMs) {
    await vi.advanceTimersByTimeAsync(Math.min(stepMs, left));
    await settle(3);
  }
}

export class EngineHost {
  readonly scenarioPath: string;
  /** The argument list of every engine child started, command word first. */
  readonly spawned: string[][] = [];

  constructor(readonly host: FakeHost) {
    this.scenarioPath = join(host.root, "engine-scenario.json");
    host.options.engineScenario ??= this.scenarioPath;
    this.scenario({});
    const spawn = host.commands.get("shell.spawn");
    const channels = new Map<string, string>();
    host.commands.set("shell.spawn", (call) => {
      const args = [...((call.args.args as string[]) ?? [])];
      this.spawned.push(args);
      channels.set(String(call.args.event), args[0]);
      return spawn?.(call);
    });
    const send = host.send;
    host.send = (only, event, payload) => {
      const end = payload as { kind?: string; code?: number | null; signal?: number | null };
      const command = channels.get(event);
      if (command !== undefined && end?.kind === "terminated") this.ends.push({ command, code: end.code ?? null, signal: end.signal ?? null });
      send(only, event, payload);
    };
  }

  /** How each engine child ended, in the order the ends were reported. */
  readonly ends: Array<{ command: string; code: number | null; signal: number | null }> = [];

  /** Children started with this command word. */
  runs(command: string): string[][] {
    return this.spawned.filter((args) => args[0] === command);
  }

  /** A file whose existence releases a `waitFile` step. */
  gate(name: string): { path: string; open(): void } {
    const path = join(this.host.root, `gate-${name}`);
    return { path, open: () => writeFileSync(path, "") };
  }

  /** The steps each engine command plays from now on. */
  scenario(scenario: Scenario): void {
    writeFileSync(this.scenarioPath, JSON.stringify(scenario));
  }
}

/** A bare fake host for the main window with a scenario file (no library). */
export function startEngineHost(label = "main"): EngineHost {
  resetEventHandlers();
  resetEngineClient();
  const host = new FakeHost();
  useTransport(host.connect(label));
  return new EngineHost(host);
}

export function stopEngineHost(engine: EngineHost): void {
  useTransport(null);
  resetEventHandlers();
  resetEngineClient();
  engine.host.dispose();
  vi.useRealTimers();
}
