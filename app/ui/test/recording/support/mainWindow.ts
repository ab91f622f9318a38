// The main window's recording runtime on a migrated library behind the fake host, its
// engine playing scenarios, and a stand-in for the prompt window's page.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { vi } from "vitest";
import { resetEngineClient } from "../../../src/engine/EngineClient";
import type { HostTransport } from "../../../src/host";
import { ensureRecordingRuntime, resetRecordingHost } from "../../../src/recording/RecordingHost";
import type { RecordingRuntime } from "../../../src/recording/RecordingRuntime";
import type { Settings } from "../../../src/settings/Settings";
import { saveSettings } from "../../../src/settings/SettingsStore";
import { openLibrary, stopHost, type Library } from "../../library/support/library";
import { EngineHost, useFakeClock, type Scenario, type Step } from "../../support/engineHost";

// A start-up alone runs half a dozen engine children; on a loaded machine each one can take
// a second or more to start, so the cases that use a main window get more room than most.
vi.setConfig({ testTimeout: 120_000 });

export interface MainWindow {
  library: Library;
  engine: EngineHost;
  runtime: RecordingRuntime;
  errors: string[];
  documents: string;
}

export const granted: Step = { out: { event: "permissions", microphone: "granted", system_audio: "granted" } };
export const usbMic: Step = {
  out: { event: "device", uid: "usb-mic", name: "USB Mic", transport: "usb", input_channels: 1, output_channels: 0, is_default_input: true },
};

/** What every start-up asks of the engine: permissions, devices, mute control, no leftovers. */
export const quietEngine = (watch: Step[] = [{ waitLine: "never" }]): Scenario => ({
  permissions: [granted],
  devices: [usbMic],
  "settle-list": [],
  "mic-control": [
    { out: { event: "mic_mute_state", device_uid: "usb-mic", device_name: "USB Mic", can_set: true, muted: false } },
    { waitLine: "never" },
  ],
  watch,
  inspect: [{ out: { file: "track.flac", duration_s: 300, sample_rate: 48000, channels: 1, bit_depth: 16, frames: 14_400_000, peak_dbfs: -3, rms_dbfs: -20 } }],
});

export const started = (out = "/m"): Step => ({
  out: {
    event: "started",
    out,
    mic_device: "USB Mic",
    mic_device_uid: "usb-mic",
    mic_device_transport: "usb",
    mic_skipped: [],
    system_main_device: "Speakers",
    system_main_device_uid: "speakers",
    output_device: { uid: "headset", name: "Headset", transport: "bluetooth" },
    started_at: "2025-03-04T09:30:01.000Z",
    system_tap: {},
  },
});

export const tracks = (micBytes = 4096, systemBytes = 8192): Step[] => [
  { write: { dir: "--out", name: "mic.flac", size: micBytes } },
  { write: { dir: "--out", name: "system.flac", size: systemBytes } },
];

export const stoppedEvent = (durationS: number, fields: Record<string, unknown> = {}): Step => ({
  out: {
    event: "stopped",
    duration_s: durationS,
    paused_s: 0,
    mic: "mic.flac",
    system: "system.flac",
    mic_frames_written: durationS * 48000,
    system_frames_written: durationS * 48000,
    mic_bytes: 4096,
    system_bytes: 8192,
    ...fields,
  },
});

/** A recorder that starts, waits for "stop" (or a signal), moves its tracks and stops. */
export const recorder = (durationS: number, stopped: Step = stoppedEvent(durationS)): Step[] => [
  { onSignal: [...tracks(), stopped] },
  started(),
  { out: { event: "level", mic_dbfs: -20, system_dbfs: -30 } },
  { waitLine: "stop" },
  ...tracks(),
  stopped,
];

/** `scenario` may be written from the engine host, e.g. to name its gates. */
export async function startMainWindow(
  scenario: Scenario | ((engine: EngineHost) => Scenario),
  settings: Partial<Settings> = {},
  prepare?: (library: Library, documents: string) => void,
  clock: "fake" | "real" = "fake",
): Promise<MainWindow> {
  const library = await openLibrary();
  const engine = new EngineHost(library.host);
  engine.scenario(typeof scenario === "function" ? scenario(engine) : scenario);
  prepare?.(library, join(library.host.bases.document, "Tolvek"));
  await saveSettings({ preferredInputUids: ["usb-mic"], ...settings });
  if (clock === "fake") useFakeClock();
  const errors: string[] = [];
  const runtime = await ensureRecordingRuntime({ onError: (message) => errors.push(message) });
  return { library, engine, runtime, errors, documents: join(library.host.bases.document, "Tolvek") };
}

export async function stopMainWindow(window: MainWindow | null): Promise<void> {
  if (window === null) return;
  resetRecordingHost();
  resetEngineClient();
  stopHost(window.library.host, window.library.raw);
}

/** The prompt window's page: confirms every request it is shown. */
export async function promptPage(host: { connect(label: string): HostTransport }) {
  const page = host.connect("prompt");
  const opened: Array<Record<string, unknown>> = [];
  page.setEventHandler((delivery) => {
    if (delivery.event !== "tolvek:prompt-open") return;
    const payload = delivery.payload as Record<string, unknown>;
    opened.push(payload);
    void page.invoke("event.emit", { event: "tolvek:prompt-shown", payload: { meetingId: payload.meetingId } });
  });
  await page.invoke("event.listen", { event: "tolvek:prompt-open" });
  await page.invoke("event.emit", { event: "tolvek:prompt-ready", payload: null });
  return {
    opened,
    chooseTitle: (meetingId: number, title: string) =>
      page.invoke("event.emit", { event: "tolvek:prompt-title", payload: { meetingId, title } }),
  };
}

const LINUX_EXCLUDES = [
  "org.gnome.Settings",
  "gnome-control-center",
  "org.kde.systemsettings",
  "org.pulseaudio.pavucontrol",
  "pavucontrol",
  "dev.duzodozi.rariva",
  "org.gnome.SoundRecorder",
];

/** The recorder's command line for a meeting folder: its scratch folder, the USB microphone, the exclusions. */
export const recordArguments = (w: MainWindow, meetingId: number, folder: string): string[] => [
  "record",
  "--out",
  folder,
  "--scratch",
  join(w.library.host.bases.appData, "recording-scratch", String(meetingId)),
  "--input",
  "usb-mic",
  // Of the excluded applications, those that exist on Linux: the macOS ones are never passed.
  ...w.runtime
    .requireSettings()
    .excludedBundleIds.filter((bundle) => LINUX_EXCLUDES.includes(bundle))
    .flatMap((bundle) => ["--exclude", bundle]),
  "--auto-switch-input",
];

export const listing = (folder: string): string[] => (existsSync(folder) ? readdirSync(folder).sort() : []);
export const text = (path: string): string => readFileSync(path, "utf8");

/**
 * Runs the real engine for the fake host: its simulated sound system plays `sound`, its
 * desktop applications are `entries` (file name -> text) and nothing can be fetched.
 * Answers the engine's folder.
 */
export function useRealEngine(host: Library["host"], program: string, sound: unknown, entries: Record<string, string>): string {
  const root = join(host.root, "engine");
  mkdirSync(join(root, "data", "applications"), { recursive: true });
  mkdirSync(join(root, "system-data"), { recursive: true });
  for (const [name, text] of Object.entries(entries)) writeFileSync(join(root, "data", "applications", name), text);
  writeFileSync(join(root, "audio.json"), JSON.stringify(sound));
  host.options.engineProgram = program;
  host.options.engineEnv = {
    TOLVEK_AUDIO_BACKEND: "sim",
    TOLVEK_AUDIO_SIM: join(root, "audio.json"),
    XDG_DATA_HOME: join(root, "data"),
    XDG_DATA_DIRS: join(root, "system-data"),
    TOLVEK_MODELS_DIRECTORY: join(root, "models"),
    // Nothing may be fetched: a closed local port answers at once.
    REGISTRY_URL: "http://127.0.0.1:9",
  };
  return root;
}
