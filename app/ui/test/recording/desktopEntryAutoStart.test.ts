// Automatic recording for applications as Linux installs them: the real engine's `watch`
// names a call's process by the desktop entry that starts its executable, and every shape
// of entry id (a native package's, with or without a dot, and a Flatpak's) starts a
// recording. CTest names the built engine in TOLVEK_ENGINE; without it this file is skipped.
import { spawn, type ChildProcess } from "node:child_process";
import { afterEach, describe, expect, it } from "vitest";
import { meetingAppName } from "../../src/recording/AutoRecording";
import { rows } from "../library/support/rows";
import { until } from "../support/engineHost";
import { startMainWindow, stopMainWindow, useRealEngine, type MainWindow } from "./support/mainWindow";

const engineProgram = process.env.TOLVEK_ENGINE;

const soundSystem = (callerPid: number) => ({
  devices: [
    { uid: "usb-mic", name: "USB Mic", transport: "usb", input: { rate: 48000, channels: 1 }, signal: { type: "sine", frequency: 440, amplitude: 0.3 } },
    { uid: "speakers", name: "Speakers", transport: "built-in", output: { rate: 48000, channels: 2 } },
  ],
  defaultInput: "usb-mic",
  defaultOutput: "speakers",
  processes: [{ pid: callerPid, peerPid: true, executable: "sleep", runningOutput: true, outputDevices: ["speakers"] }],
  events: [{ at: 0.5, type: "runningInput", pid: callerPid, value: true }],
});

let window: MainWindow | null = null;
let caller: ChildProcess | null = null;
afterEach(async () => {
  await stopMainWindow(window);
  window = null;
  caller?.kill("SIGKILL");
  caller = null;
});

describe.skipIf(!engineProgram)("automatic recording of an application named by its desktop entry", () => {
  it.each([
    { shape: "a native package's entry with a capital and no dot", id: "Zoom", name: "Zoom Workplace", shown: "Zoom" },
    { shape: "a native package's entry with a hyphen", id: "google-chrome", name: "Google Chrome", shown: "Chrome" },
    { shape: "a distribution's entry", id: "firefox-esr", name: "Firefox ESR", shown: "Firefox" },
    { shape: "a Flatpak's reverse-DNS entry", id: "us.zoom.Zoom", name: "Zoom", shown: "Zoom" },
  ])("starts for $shape ($id)", { timeout: 120_000 }, async ({ id, name, shown }) => {
    caller = spawn("sleep", ["600"], { stdio: "ignore" });
    const callerPid = caller.pid!;
    window = await startMainWindow(
      {},
      { minDurationS: 3, stopGraceS: 1 },
      ({ host }) =>
        void useRealEngine(host, engineProgram!, soundSystem(callerPid), {
          [`${id}.desktop`]: `[Desktop Entry]\nType=Application\nName=${name}\nExec=sleep %U\n`,
        }),
      "real",
    );
    const w = window;
    // The decision is taken in the same step that remembers the application as seen.
    await until(() => id in w.runtime.requireSettings().seenBundleIds, `watch reports ${id}`, 60_000);
    expect(w.runtime.snapshot().phase).not.toBe("idle");
    await until(() => w.runtime.snapshot().phase === "recording", "recording", 60_000);
    const meetingId = w.runtime.snapshot().meetingId as number;
    const [meeting] = rows<{ trigger_app: string; title: string }>(w.library.raw, "SELECT trigger_app, title FROM meetings WHERE id = ?", meetingId);
    expect(meeting.trigger_app).toBe(id);
    // The title comes from the entry's own name; lists show the known application's name.
    expect(meeting.title).toMatch(new RegExp(`^${name} \\d{4}$`));
    expect(meetingAppName(id)).toBe(shown);
    expect(w.errors).toEqual([]);
  });
});
