// The settings and readiness state shared by the onboarding page and the settings
// overlay: optimistic saving, capture permissions, models and their downloads, and the
// microphones. Views subscribe and read `snapshot()`.
import { errorText } from "../shared/errors";
import { listDevices, listInstalledApps, readPermissions, readVersion, requestPermission, type InstalledApp } from "../engine/EngineCommands";
import { downloadModels, ModelDownloadFailure, readModelsStatus, type ModelDownloadOptions } from "../engine/ModelCommands";
import { openExternal, privacySettingsUrl, RequestSequencer } from "../engine/EnginePresentation";
import type { AudioDevice, ModelProgress, ModelsStatus, PermissionPair } from "../engine/EngineValues";
import { getVersion } from "../host/app";
import { currentWindowLabel } from "../host";
import { listen } from "../host/events";
import { homeDir } from "../host/path";
import { setDockMode } from "../host/dock";
import { meetingAppName } from "../recording/AutoRecording";
import { captureProtectionAvailable, protectWidget, WIDGET_PROTECTION_UNAVAILABLE } from "../recording/WidgetProtection";
import { appDisplayNames, defaultExcludedBundleIds, macOnlyBundleIds, sameApplicationIds } from "./DefaultExcludes";
import { preferredInputNamesFor, preferredInputRows, reconcilePreferredInputs, type PreferredInputRow } from "./PreferredInputs";
import { defaultSettings, type Settings } from "./Settings";
import { broadcastSettingsUpdated, loadSettings, saveSettings } from "./SettingsStore";

export type PermissionKind = "microphone" | "system-audio";
export type ModelMode = "download" | "redownload" | "verify";
export type ModelSelection = "asr" | "diarizer";

export const FOCUS_POLL_MS = 1_500;

export interface ExcludedAppRow {
  bundleId: string;
  name: string;
  isDefault: boolean;
  lastSeen?: string;
}

export interface ControllerState {
  settings: Settings;
  error: string | null;
  permissions: PermissionPair | null;
  requesting: PermissionKind | null;
  readinessError: string | null;
  downloading: boolean;
  modelProgress: ModelProgress | null;
  modelsStatus: ModelsStatus | null;
  modelError: string | null;
  modelErrors: Record<string, string>;
  activeModel: ModelSelection | null;
  devices: AudioDevice[];
  deviceError: string | null;
  rebindNotice: string | null;
  installedApps: InstalledApp[];
  /** Whether this desktop can keep a window out of screen captures (null until known), and why the last change failed. */
  widgetProtection: { available: boolean | null; error: string | null };
  ready: boolean;
}

export interface ControllerDeps {
  loadSettings(): Promise<Settings>;
  saveSettings(patch: Partial<Settings>): Promise<void>;
  broadcast(patch: Partial<Settings>): Promise<void>;
  onBroadcast(handler: () => void): Promise<() => Promise<void>>;
  permissions(): Promise<PermissionPair>;
  models(): Promise<ModelsStatus>;
  devices(): Promise<AudioDevice[]>;
  /** The applications of the desktop's menus, offered for exclusion. */
  installedApps?(): Promise<InstalledApp[]>;
  requestPermission(kind: PermissionKind): Promise<PermissionPair>;
  downloadModels(onProgress: (report: ModelProgress) => void, options: ModelDownloadOptions): Promise<unknown>;
  openUrl(url: string): Promise<void>;
  setDockMode(mode: Settings["dockMode"]): Promise<void>;
  /** Whether the desktop can keep a window out of screen captures. */
  captureProtection?(): Promise<boolean>;
  /** Sets the widget's capture protection; rejects with why when it cannot be had. */
  protectWidget?(on: boolean): Promise<void>;
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(timer: unknown): void;
}

export const hostControllerDeps: ControllerDeps = {
  loadSettings,
  saveSettings,
  broadcast: broadcastSettingsUpdated,
  onBroadcast: (handler) => listen("tolvek:settings-updated", () => handler()),
  permissions: () => readPermissions(),
  models: () => readModelsStatus(),
  devices: () => listDevices(),
  installedApps: () => listInstalledApps(),
  requestPermission: (kind) => requestPermission(kind),
  downloadModels: (onProgress, options) => downloadModels(onProgress, options),
  openUrl: (url) => openExternal(url),
  setDockMode,
  // The shell tells only the main window, whose settings hold the switch.
  captureProtection: () => (currentWindowLabel() === "main" ? captureProtectionAvailable() : Promise.resolve(false)),
  protectWidget: (on) => protectWidget(on),
  setInterval: (run, ms) => setInterval(run, ms),
  clearInterval: (timer) => clearInterval(timer as ReturnType<typeof setInterval>),
};

/** The user's home folder, as the shell knows it. */
export const homeFolder = (): Promise<string> => homeDir();

/** The application's and the engine's versions; "unknown" for one that could not be read. */
export async function installedVersions(): Promise<{ app: string; engine: string; engineCommit: string }> {
  const [app, engine] = await Promise.allSettled([getVersion(), readVersion()]);
  return {
    app: app.status === "fulfilled" ? app.value : "unknown",
    engine: engine.status === "fulfilled" ? engine.value.version : "unknown",
    engineCommit: engine.status === "fulfilled" ? engine.value.commit : "unknown",
  };
}

export interface ControllerCallbacks {
  onTheme?(theme: Settings["theme"]): void;
  onTimeFormat?(format: Settings["timeFormat"]): void;
  onShortcutBindings?(bindings: Settings["shortcutBindings"]): void;
}

const failureTexts: Record<string, string> = {
  offline: "Tolvek couldn't reach the model server. Check your internet connection, then try again.",
  server: "The model server had a problem. Try again in a few minutes.",
  notFound: "The model files have moved. Update Tolvek, or contact support.",
};

/** What a failed model download tells the user. */
export function modelFailureText(error: unknown, lastText?: string): string {
  if (error instanceof ModelDownloadFailure) return failureTexts[error.kind] ?? "The download didn't finish. Try again.";
  const message = errorText(error);
  return message !== "" ? message : (lastText ?? "The download didn't finish. Try again.");
}

export class SettingsController {
  private state: ControllerState = {
    settings: defaultSettings,
    error: null,
    permissions: null,
    requesting: null,
    readinessError: null,
    downloading: false,
    modelProgress: null,
    modelsStatus: null,
    modelError: null,
    modelErrors: {},
    activeModel: null,
    devices: [],
    deviceError: null,
    rebindNotice: null,
    installedApps: [],
    widgetProtection: { available: null, error: null },
    ready: false,
  };
  private readonly listeners = new Set<(state: ControllerState) => void>();
  private readonly sequence = {
    settings: new RequestSequencer(),
    permissions: new RequestSequencer(),
    models: new RequestSequencer(),
    devices: new RequestSequencer(),
  };
  /** Changes made before the first load finished, laid over what it loads. */
  private earlyPatch: Partial<Settings> | null = {};
  private poller: unknown = null;
  private polling = false;
  private stops: Array<() => Promise<void>> = [];
  private shortcutSaves: Promise<void> = Promise.resolve();
  private started: Promise<void> | null = null;

  constructor(
    private readonly deps: ControllerDeps = hostControllerDeps,
    private readonly callbacks: ControllerCallbacks = {},
  ) {}

  snapshot(): ControllerState {
    return this.state;
  }

  subscribe(listener: (state: ControllerState) => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  private set(patch: Partial<ControllerState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener(this.state);
  }

  get preferredRows(): PreferredInputRow[] {
    const { settings, devices } = this.state;
    return preferredInputRows(settings.preferredInputUids, devices, settings.preferredInputNames);
  }

  get availableInputs(): AudioDevice[] {
    const listed = new Set(this.state.settings.preferredInputUids);
    return this.state.devices.filter((device) => device.inputChannels > 0 && !listed.has(device.uid));
  }

  /**
   * The applications to tick or untick: the default exclusions of this system, every
   * application seen taking a microphone and every installed one, by name.
   */
  get excludedAppRows(): ExcludedAppRow[] {
    const { seenBundleIds } = this.state.settings;
    const installed = new Map(this.state.installedApps.map((app) => [app.id, app.name]));
    const offered = (id: string) => !macOnlyBundleIds.has(id) || id in seenBundleIds || installed.has(id);
    // One row for an application known by two ids: the first of them.
    const shown = (id: string) => (sameApplicationIds[id]?.[0] ?? id) === id;
    const ids = [...new Set([...defaultExcludedBundleIds.filter(offered), ...Object.keys(seenBundleIds), ...installed.keys()])].filter(shown);
    const nameOf = (id: string) => appDisplayNames[id] ?? installed.get(id) ?? meetingAppName(id);
    const byName = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });
    ids.sort((a, b) => byName.compare(nameOf(a), nameOf(b)) || a.localeCompare(b));
    return ids.map((bundleId) => ({
      bundleId,
      name: nameOf(bundleId),
      isDefault: defaultExcludedBundleIds.includes(bundleId),
      ...(seenBundleIds[bundleId] !== undefined ? { lastSeen: seenBundleIds[bundleId] } : {}),
    }));
  }

  /** Loads settings and readiness together; `ready` once both ended, failures included. */
  start(): Promise<void> {
    this.started ??= (async () => {
      this.deps
        .onBroadcast(() => void this.takeOverSeenApps())
        .then((stop) => this.stops.push(stop))
        .catch(() => undefined);
      const settingsRequest = this.sequence.settings.begin();
      const [settings] = await Promise.allSettled([
        this.deps.loadSettings(),
        this.readPermissions(),
        this.readModels(),
        this.readDevices(),
        this.readInstalledApps(),
        this.readCaptureProtection(),
      ]);
      if (this.sequence.settings.isLatest(settingsRequest)) {
        const loaded = settings.status === "fulfilled" ? settings.value : defaultSettings;
        this.set({
          settings: { ...loaded, ...this.earlyPatch },
          ...(settings.status === "rejected" ? { error: errorText(settings.reason) } : {}),
        });
      }
      this.earlyPatch = null;
      await this.reconcileDevices();
      this.set({ ready: true });
    })();
    return this.started;
  }

  /** Without the list, the rows are the defaults and the applications seen. */
  private async readInstalledApps(): Promise<void> {
    try {
      const installedApps = (await this.deps.installedApps?.()) ?? [];
      // The engine and the shell are ours; other windows' lists are never this window's.
      this.set({ installedApps: installedApps.filter((app) => app.id !== "dev.tolvek.app") });
    } catch {
      // Offering fewer applications is no failure worth a message.
    }
  }

  private async readCaptureProtection(): Promise<void> {
    if (this.deps.captureProtection === undefined) return;
    const available = await this.deps.captureProtection().catch(() => false);
    this.set({ widgetProtection: { ...this.state.widgetProtection, available } });
  }

  /**
   * The widget's "hide from screen sharing": turned on only once the widget has the
   * protection, so the switch never shows a protection the widget lacks; a failure leaves it
   * off with the reason.
   */
  async setWidgetHideFromCapture(on: boolean): Promise<void> {
    const failed = async (error: string) => {
      this.set({ widgetProtection: { ...this.state.widgetProtection, error } });
      if (this.state.settings.widgetHideFromCapture) await this.update({ widgetHideFromCapture: false });
    };
    this.set({ widgetProtection: { ...this.state.widgetProtection, error: null } });
    if (!on) return this.update({ widgetHideFromCapture: false });
    if (this.state.widgetProtection.available === false) return failed(WIDGET_PROTECTION_UNAVAILABLE);
    try {
      await this.deps.protectWidget?.(true);
    } catch (error) {
      return failed(`The widget could not be hidden from screen sharing: ${errorText(error)}`);
    }
    await this.update({ widgetHideFromCapture: true });
  }

  async refreshSettings(): Promise<void> {
    const request = this.sequence.settings.begin();
    try {
      const settings = await this.deps.loadSettings();
      if (this.sequence.settings.isLatest(request)) this.set({ settings });
    } catch (error) {
      this.set({ error: errorText(error) });
      throw error;
    }
  }

  /** Other windows only add applications they have seen; nothing else is taken from a broadcast. */
  private async takeOverSeenApps(): Promise<void> {
    try {
      const loaded = await this.deps.loadSettings();
      this.set({
        settings: { ...this.state.settings, excludedBundleIds: loaded.excludedBundleIds, seenBundleIds: loaded.seenBundleIds },
      });
    } catch {
      // A broadcast that cannot be followed leaves the shown values as they are.
    }
  }

  private async readPermissions(): Promise<void> {
    const request = this.sequence.permissions.begin();
    try {
      const permissions = await this.deps.permissions();
      if (this.sequence.permissions.isLatest(request)) this.set({ permissions });
    } catch (error) {
      if (this.sequence.permissions.isLatest(request)) this.set({ readinessError: errorText(error) });
    }
  }

  refreshPermissions(): Promise<void> {
    return this.readPermissions();
  }

  private async readModels(): Promise<boolean> {
    const request = this.sequence.models.begin();
    try {
      const modelsStatus = await this.deps.models();
      if (this.sequence.models.isLatest(request)) this.set({ modelsStatus });
      return true;
    } catch (error) {
      if (this.sequence.models.isLatest(request)) this.set({ modelError: errorText(error) });
      return false;
    }
  }

  private async readDevices(): Promise<void> {
    const request = this.sequence.devices.begin();
    try {
      const devices = await this.deps.devices();
      if (!this.sequence.devices.isLatest(request)) return;
      this.set({ devices, deviceError: null });
      if (this.earlyPatch === null) await this.reconcileDevices();
    } catch (error) {
      if (this.sequence.devices.isLatest(request)) this.set({ deviceError: errorText(error) });
    }
  }

  /** Keeps the preferred list attached to microphones that came back under a new identifier. */
  private async reconcileDevices(): Promise<void> {
    const { settings, devices } = this.state;
    const result = reconcilePreferredInputs(settings.preferredInputUids, settings.preferredInputNames, devices);
    if (!result.changed) return;
    const rebound = result.rebound.length > 0;
    if (rebound) {
      this.set({
        rebindNotice: result.rebound.map((entry) => `Preferred microphone ${entry.name} reconnected with a new identifier`).join(" "),
      });
    }
    try {
      await this.updateOrThrow({ preferredInputNames: result.names, ...(rebound ? { preferredInputUids: result.uids } : {}) });
    } catch (error) {
      this.set({ deviceError: errorText(error) });
    }
  }

  /** While the window has focus: read everything now, then the permissions every 1.5 s. */
  focusChanged(focused: boolean): void {
    if (!focused) {
      if (this.poller !== null) this.deps.clearInterval(this.poller);
      this.poller = null;
      return;
    }
    void this.readPermissions();
    void this.readModels();
    void this.readDevices();
    if (this.poller !== null) return;
    this.poller = this.deps.setInterval(() => {
      if (this.polling) return;
      this.polling = true;
      void this.readPermissions().finally(() => (this.polling = false));
    }, FOCUS_POLL_MS);
  }

  async updateOrThrow(patch: Partial<Settings>): Promise<void> {
    this.set({ settings: { ...this.state.settings, ...patch } });
    if (this.earlyPatch !== null) this.earlyPatch = { ...this.earlyPatch, ...patch };
    try {
      await this.deps.saveSettings(patch);
      await this.deps.broadcast(patch);
      if (patch.theme !== undefined) this.callbacks.onTheme?.(patch.theme);
      if (patch.timeFormat !== undefined) this.callbacks.onTimeFormat?.(patch.timeFormat);
      if (patch.dockMode !== undefined) await this.deps.setDockMode(patch.dockMode);
    } catch (error) {
      this.set({ error: errorText(error) });
      throw error;
    }
  }

  async update(patch: Partial<Settings>): Promise<void> {
    await this.updateOrThrow(patch).catch(() => undefined);
  }

  updateShortcutBindings(change: (current: Settings["shortcutBindings"]) => Settings["shortcutBindings"]): Promise<void> {
    const shortcutBindings = change(this.state.settings.shortcutBindings);
    this.set({ settings: { ...this.state.settings, shortcutBindings } });
    this.shortcutSaves = this.shortcutSaves.then(async () => {
      try {
        await this.deps.saveSettings({ shortcutBindings });
        await this.deps.broadcast({ shortcutBindings });
        this.callbacks.onShortcutBindings?.(shortcutBindings);
      } catch (error) {
        this.set({ error: errorText(error) });
      }
    });
    return this.shortcutSaves;
  }

  updatePreferredInputs(uids: string[]): Promise<void> {
    const { devices, settings } = this.state;
    return this.update({ preferredInputUids: uids, preferredInputNames: preferredInputNamesFor(uids, devices, settings.preferredInputNames) });
  }

  toggleExcluded(bundleId: string, ticked: boolean): Promise<void> {
    const { excludedBundleIds, defaultExcludesRemoved } = this.state.settings;
    const ids = sameApplicationIds[bundleId] ?? [bundleId];
    const excluded = excludedBundleIds.filter((id) => !ids.includes(id));
    const removed = defaultExcludesRemoved.filter((id) => !ids.includes(id));
    return this.update({
      excludedBundleIds: ticked ? [...excluded, ...ids] : excluded,
      defaultExcludesRemoved: ticked ? removed : [...removed, ...ids],
    });
  }

  async askForPermission(kind: PermissionKind): Promise<void> {
    this.set({ requesting: kind, readinessError: null });
    try {
      this.set({ permissions: await this.deps.requestPermission(kind) });
    } catch (error) {
      this.set({ readinessError: errorText(error) });
    } finally {
      await this.readPermissions();
      this.set({ requesting: null });
    }
  }

  async openPrivacyPane(kind: PermissionKind): Promise<void> {
    try {
      await this.deps.openUrl(privacySettingsUrl(kind === "microphone" ? "microphone" : "systemAudio"));
    } catch (error) {
      this.set({ readinessError: errorText(error) });
    }
  }

  async prepareModels(only?: ModelSelection, mode: ModelMode = "download"): Promise<void> {
    if (this.state.downloading) return;
    this.set({ downloading: true, activeModel: only ?? null, modelProgress: null, modelError: null, modelErrors: only ? omit(this.state.modelErrors, only) : {} });
    try {
      if (!(await this.readModels())) return;
      const missing = (this.state.modelsStatus?.models ?? []).some((model) => !model.present);
      const options: ModelDownloadOptions = {
        ...(only !== undefined ? { only } : {}),
        ...(mode === "verify" ? { verify: true } : mode === "redownload" && only !== undefined ? { force: true } : {}),
        ...(mode === "download" && only === undefined && missing ? { missingOnly: true } : {}),
      };
      let last: string | undefined;
      try {
        await this.deps.downloadModels((report) => {
          last = report.message ?? last;
          this.set({ modelProgress: report });
        }, options);
      } catch (error) {
        const text = modelFailureText(error, last);
        if (only !== undefined) this.set({ modelErrors: { ...this.state.modelErrors, [only]: text } });
        else this.set({ modelError: text });
      }
      await this.readModels();
    } finally {
      this.set({ downloading: false, activeModel: null });
    }
  }

  dispose(): void {
    this.focusChanged(false);
    for (const stop of this.stops.splice(0)) void stop().catch(() => undefined);
    this.listeners.clear();
  }
}

function omit<T>(record: Record<string, T>, key: string): Record<string, T> {
  const { [key]: _dropped, ...rest } = record;
  return rest;
}
