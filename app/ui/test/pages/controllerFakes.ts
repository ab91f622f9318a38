// A settings controller's outside world in memory: settings rows, engine answers and
// model downloads that a test drives.
import type { AudioDevice, ModelProgress, ModelsStatus, PermissionPair } from "../../src/engine/EngineValues";
import type { ModelDownloadOptions } from "../../src/engine/ModelCommands";
import { defaultSettings, type Settings } from "../../src/settings/Settings";
import type { ControllerDeps } from "../../src/settings/SettingsController";

export const asr = { id: "parakeet-tdt-0.6b-v3", name: "Parakeet TDT 0.6B v3", present: false, bytes: 0, path: "/m/parakeet" };
export const diarizer = { id: "speaker-diarization", name: "Speaker diarization", present: false, bytes: 0, path: "/m/diarization" };

export const microphone = (uid: string, name: string, extra: Partial<AudioDevice> = {}): AudioDevice => ({
  uid,
  name,
  transport: "usb",
  isDefaultInput: false,
  isDefaultOutput: false,
  isAggregate: false,
  isPrivate: false,
  inputChannels: 1,
  outputChannels: 0,
  ...extra,
});

export class FakeWorld {
  settings: Settings = { ...defaultSettings };
  saved: Array<Partial<Settings>> = [];
  broadcasts: Array<Partial<Settings>> = [];
  permissions: PermissionPair = { microphone: "granted", systemAudio: "granted" };
  models: ModelsStatus = { models: [{ ...asr }, { ...diarizer }] };
  devices: AudioDevice[] = [microphone("usb-1", "Desk mic")];
  installedApps: Array<{ id: string; name: string }> = [];
  downloads: ModelDownloadOptions[] = [];
  urls: string[] = [];
  failSave: Error | null = null;
  /** The desktop's capture protection: none, as on X11, unless a test gives one. */
  captureProtection = false;
  /** Why setting the widget's protection fails, when it does. */
  protectFailure: string | null = null;
  protections: boolean[] = [];
  loadGate: Promise<void> = Promise.resolve();
  /** The running download: report progress, then finish or fail it. */
  download: { report(progress: ModelProgress): void; finish(): void; fail(error: Error): void } | null = null;
  private broadcastHandler: (() => void) | null = null;
  private intervals: Array<() => void> = [];

  tick(): void {
    for (const run of this.intervals) run();
  }

  otherWindowBroadcast(): void {
    this.broadcastHandler?.();
  }

  deps(): ControllerDeps {
    return {
      loadSettings: async () => {
        await this.loadGate;
        return { ...this.settings };
      },
      saveSettings: async (patch) => {
        if (this.failSave) throw this.failSave;
        this.saved.push(patch);
        this.settings = { ...this.settings, ...patch };
      },
      broadcast: async (patch) => void this.broadcasts.push(patch),
      onBroadcast: async (handler) => {
        this.broadcastHandler = handler;
        return async () => void (this.broadcastHandler = null);
      },
      permissions: async () => ({ ...this.permissions }),
      models: async () => ({ models: this.models.models.map((m) => ({ ...m })) }),
      devices: async () => [...this.devices],
      installedApps: async () => [...this.installedApps],
      requestPermission: async (kind) => {
        this.permissions = { ...this.permissions, [kind === "microphone" ? "microphone" : "systemAudio"]: "granted" };
        return { ...this.permissions };
      },
      downloadModels: (onProgress, options) => {
        this.downloads.push(options);
        return new Promise((resolve, reject) => {
          this.download = {
            report: onProgress,
            finish: () => {
              this.models = { models: this.models.models.map((m) => ({ ...m, present: true, bytes: 1048576 * 10 })) };
              this.download = null;
              resolve({});
            },
            fail: (error) => {
              this.download = null;
              reject(error);
            },
          };
        });
      },
      openUrl: async (url) => void this.urls.push(url),
      setDockMode: async () => undefined,
      captureProtection: async () => this.captureProtection,
      protectWidget: async (on) => {
        if (this.protectFailure !== null) throw new Error(this.protectFailure);
        this.protections.push(on);
      },
      setInterval: (run) => {
        this.intervals.push(run);
        return run;
      },
      clearInterval: (timer) => void (this.intervals = this.intervals.filter((run) => run !== timer)),
    };
  }
}

export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
