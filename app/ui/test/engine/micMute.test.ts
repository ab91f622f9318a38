// The microphone mute control (a long-running `mic-control` child) and the global
// shortcut that toggles it.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { EngineChild } from "../../src/engine/EngineClient";
import { startMicControl } from "../../src/engine/EngineCommands";
import type { MicMuteState } from "../../src/engine/EngineValues";
import { MUTE_CONTROL_UNAVAILABLE, MUTE_CONTROL_UNAVAILABLE_STATE, openMicControlSession, type MicControlSession } from "../../src/engine/MicControlSession";
import { createMicMuteShortcut, NEEDS_MODIFIER, type ShortcutService } from "../../src/engine/MicMuteShortcut";
import type { ShortcutState } from "../../src/host/globalShortcut";
import { settle, startEngineHost, stopEngineHost, until, type EngineHost, type Step } from "../support/engineHost";

let engine: EngineHost;
beforeEach(() => {
  engine = startEngineHost();
});
afterEach(() => stopEngineHost(engine));

const muteState = (muted: boolean) => ({ event: "mic_mute_state", device_uid: "usb", device_name: "USB Mic", can_set: true, muted });

/** The session with every line it writes and every child it starts recorded. */
async function session(steps: Step[]) {
  engine.scenario({ "mic-control": steps });
  const lines: string[] = [];
  let starts = 0;
  const start: typeof startMicControl = async (...args) => {
    starts += 1;
    const child: EngineChild = await startMicControl(...args);
    const send = child.send.bind(child);
    child.send = (line) => {
      lines.push(line);
      return send(line);
    };
    return child;
  };
  const control = await openMicControlSession(["usb"], start);
  return { control, lines, starts: () => starts };
}

describe("microphone mute control", () => {
  it("refreshes after errors three times in a row, then gives up", async () => {
    const error: Step = { out: { event: "error", fatal: false, message: "mic mute control failed: busy" } };
    const { control, lines } = await session([
      { out: muteState(false) },
      error,
      { waitLine: "refresh" },
      error,
      { waitLine: "refresh" },
      { out: { event: "mic_mute_state", can_set: true } },
      { waitLine: "refresh" },
      error,
      { sleepMs: 300 },
      { out: { event: "done" } },
      { waitLine: "never" },
    ]);
    const states: MicMuteState[] = [];
    control.subscribe((state) => states.push(state));
    await until(() => lines.length === 3, "three refreshes");
    await settle(200);
    expect(lines).toEqual(["refresh", "refresh", "refresh"]);
    expect(control.state()).toBe(MUTE_CONTROL_UNAVAILABLE_STATE);
    expect(states.filter((state) => state === MUTE_CONTROL_UNAVAILABLE_STATE)).toHaveLength(1);
  });

  it("restarts a child that ends three times, not a fourth time", async () => {
    const { control, starts } = await session([{ exit: 1 }]);
    const refusal = () => control.setMuted(true).then(() => "", (error: Error) => error.message);
    await until(async () => starts() === 4 && (await refusal()) === MUTE_CONTROL_UNAVAILABLE, "three restarts");
    await settle(300);
    expect(starts()).toBe(4);
  });
});

describe("global mute shortcut", () => {
  function service() {
    const registered = new Map<string, (state: ShortcutState) => void>();
    const calls: string[] = [];
    const shortcuts: ShortcutService = {
      register: async (accelerator, handler) => {
        calls.push(`register ${accelerator}`);
        registered.set(accelerator, handler);
      },
      unregister: async (accelerator) => {
        calls.push(`unregister ${accelerator}`);
        registered.delete(accelerator);
      },
    };
    return { shortcuts, registered, calls };
  }

  it("toggles once per press however long the key is held", async () => {
    const { control, lines } = await session([
      { out: muteState(false) },
      { waitLine: "set-mic-mute 1" },
      { out: muteState(true) },
      { waitLine: "set-mic-mute 0" },
      { out: muteState(false) },
      { waitLine: "never" },
    ]);
    await until(() => control.state().canSet, "first state");
    const { shortcuts, registered } = service();
    const shortcut = createMicMuteShortcut(control, shortcuts);
    await shortcut.update({ "recording.toggle-mic-mute": "Control+Shift+KeyM" });
    const press = registered.get("Control+Shift+KeyM");
    expect(press).toBeDefined();
    press?.("Pressed");
    press?.("Pressed");
    press?.("Pressed");
    await until(() => control.state().canSet && (control.state() as { muted: boolean }).muted, "muted");
    press?.("Pressed");
    expect(lines).toEqual(["set-mic-mute 1"]);
    press?.("Released");
    press?.("Pressed");
    await until(() => lines.length === 2, "second toggle");
    expect(lines).toEqual(["set-mic-mute 1", "set-mic-mute 0"]);
  });

  it("registers only usable bindings, steps aside while a new one is recorded, and does nothing it cannot", async () => {
    const fixed = { state: (): MicMuteState => ({ canSet: false, deviceUid: "", deviceName: "", reason: "no_input" }) };
    const sets: boolean[] = [];
    const control = { ...fixed, subscribe: () => () => undefined, selectInput: async () => undefined, setMuted: async (m: boolean) => void sets.push(m) } as MicControlSession;
    const { shortcuts, registered, calls } = service();
    const shortcut = createMicMuteShortcut(control, shortcuts);
    await shortcut.update({ "recording.toggle-mic-mute": "Shift+KeyM" });
    expect(shortcut.status()).toEqual({ binding: null, error: NEEDS_MODIFIER });
    expect(calls).toEqual([]);
    await shortcut.update({ "recording.toggle-mic-mute": "Control+Shift+KeyM" });
    expect(shortcut.status().error).toBeNull();
    await shortcut.setCapturing(true);
    await shortcut.setCapturing(false);
    expect(calls).toEqual(["register Control+Shift+KeyM", "unregister Control+Shift+KeyM", "register Control+Shift+KeyM"]);
    registered.get("Control+Shift+KeyM")?.("Pressed");
    expect(sets).toEqual([]);
    await shortcut.dispose();
    expect(registered.size).toBe(0);
  });
});
