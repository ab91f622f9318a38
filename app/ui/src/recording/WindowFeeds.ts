// The main window's side of the tray popover and the recording widget. This hub takes
// every runtime snapshot, level reading and mute change to both windows (PopoverFeed and
// WidgetFeed, one file each), handles the recording controls they share, keeps the mute
// control on the recorder's input, refreshes the permissions (which also feed the tray's
// warning), and listens for the windows' events.
import { errorText } from "../shared/errors";
import type { AudioDevice, MicMuteState, PermissionPair } from "../engine/EngineValues";
import { MUTE_CONTROL_UNAVAILABLE_STATE } from "../engine/MicControlSession";
import { readPermissions } from "../engine/EngineCommands";
import { emit, listen } from "../host/events";
import { findWindow } from "../host/window";
import { loadSettings } from "../settings/SettingsStore";
import type { FeedDependencies, FeedHub } from "./FeedHub";
import { oneAtATime } from "./OneAtATime";
import { trackWarnings } from "./OutputRoute";
import { PopoverFeed } from "./PopoverFeed";
import type { TrayUpdate } from "./RecordingEnvironment";
import type { RecordingRuntime } from "./RecordingRuntime";
import type { LevelReading, RecordingSnapshot } from "./RecordingSnapshot";
import { WidgetFeed } from "./WidgetFeed";
import { WidgetProtection } from "./WidgetProtection";
import { nextInputUid, permissionWarningText, type IconRect } from "./WindowLayout";

export type { FeedDependencies, TrayView } from "./FeedHub";

export class WindowFeeds implements FeedHub {
  permissions: PermissionPair | null = null;
  /** Why the last start was blocked, until the permissions are granted or the user starts again. */
  startFailure: string | null = null;
  readonly popover = new PopoverFeed(this);
  readonly widget = new WidgetFeed(this);
  private readonly protection = new WidgetProtection();
  private permissionQuery: Promise<PermissionPair> | null = null;
  private lastInputUid: string | undefined;
  private lastSelected: string | undefined;
  private readonly clicks = oneAtATime();

  constructor(readonly deps: FeedDependencies) {}

  report(message: string): void {
    if (this.deps.onError) this.deps.onError(message);
    else console.error("Popover error:", message);
  }

  muteState(): MicMuteState {
    return this.deps.micControl()?.state() ?? MUTE_CONTROL_UNAVAILABLE_STATE;
  }

  muted(): boolean {
    const state = this.muteState();
    return state.canSet && state.muted;
  }

  // --- permissions and the tray ---

  /** One query at a time; the tray is refreshed with its warning once the answer is in. */
  refreshPermissions(): Promise<PermissionPair> {
    this.permissionQuery ??= (async () => {
      try {
        const permissions = await readPermissions();
        this.permissions = permissions;
        if (permissions.microphone === "granted" && permissions.systemAudio === "granted") this.startFailure = null;
        const tray = this.deps.tray();
        const runtime = this.deps.runtime();
        if (tray !== null && runtime !== null) {
          const snapshot = runtime.snapshot();
          await this.updateTray({
            state: snapshot.tray,
            ...(snapshot.title !== undefined ? { title: snapshot.title } : {}),
            elapsedS: snapshot.elapsedS,
            ...(snapshot.graceRemainingS !== undefined ? { graceRemainingS: snapshot.graceRemainingS } : {}),
            trackWarnings: snapshot.phase === "recording" ? trackWarnings(snapshot.trackHealth, this.muted()) : [],
          });
        }
        return permissions;
      } finally {
        this.permissionQuery = null;
      }
    })();
    return this.permissionQuery;
  }

  /** The runtime's `ui.updateTray`: the tray with the permission warning added. */
  async updateTray(update: TrayUpdate): Promise<void> {
    const warning = permissionWarningText(this.permissions);
    await this.deps.tray()?.update({ ...update, ...(warning !== undefined ? { permissionWarning: warning } : {}) });
  }

  showStartBlocked(message: string): Promise<void> {
    return this.popover.showStartBlocked(message);
  }

  /** A click on the tray icon; clicks are handled one at a time. */
  togglePopover(rect: IconRect): Promise<void> {
    return this.clicks(() => this.popover.toggle(rect));
  }

  /** Keeps the widget's capture protection in step with the setting (read when no value is given). */
  applyProtection(value?: boolean): Promise<void> {
    return this.protection.apply(value);
  }

  // --- the main window ---

  async showMainWindow(): Promise<void> {
    await this.deps.applyMainWindowFrame?.().catch(() => undefined);
    const main = await findWindow("main");
    if (main === null) return;
    await main.unminimize();
    await main.show();
    await main.setFocus();
  }

  async navigate(payload: Record<string, unknown>): Promise<void> {
    await this.showMainWindow();
    await emit("tolvek:navigate", payload);
  }

  // --- the windows' actions ---

  async popoverAction(payload: Record<string, unknown>): Promise<void> {
    if (await this.recordingControlAction(payload)) return;
    await this.popover.action(payload);
  }

  async widgetAction(payload: Record<string, unknown>): Promise<void> {
    await this.recordingControlAction(payload);
  }

  private async answerRoute(payload: Record<string, unknown>): Promise<void> {
    const { uid, answer } = payload;
    if (typeof uid === "string" && uid !== "" && (answer === "headphones" || answer === "speakers")) {
      await this.deps.runtime()?.answerOutputRoute(uid, answer);
    }
  }

  // The controls the popover and the widget both offer; false when the action is not one.
  private async recordingControlAction(payload: Record<string, unknown>): Promise<boolean> {
    const runtime = this.deps.runtime();
    switch (payload.action) {
      case "pause":
        await runtime?.userPause();
        return true;
      case "resume":
        await runtime?.userResume();
        return true;
      case "stop":
        await runtime?.userStop();
        return true;
      case "open":
        await this.showMainWindow();
        return true;
      case "set-mic-muted":
        if (typeof payload.muted === "boolean") await this.deps.micControl()?.setMuted(payload.muted);
        return true;
      case "answer-output-route":
        await this.answerRoute(payload);
        return true;
    }
    return false;
  }

  // --- following the recorder's input with the mute control ---

  private async followInput(snapshot: RecordingSnapshot): Promise<void> {
    const control = this.deps.micControl();
    if (control === null) return;
    let uid = snapshot.input?.uid;
    if (uid === undefined || uid === "") {
      const settings = await loadSettings();
      if (this.popover.devices.length === 0) await this.popover.refreshDevices().catch(() => undefined);
      uid = nextInputUid(settings.preferredInputUids, this.popover.devices as AudioDevice[]);
    }
    if (uid === undefined || uid === this.lastSelected) return;
    this.lastSelected = uid;
    try {
      await control.selectInput(uid);
    } catch (error) {
      this.lastSelected = undefined;
      this.report(errorText(error));
    }
  }

  // --- what the runtime and the mute control report ---

  /** Every runtime snapshot reaches the popover, the widget and the mute control. */
  onSnapshot(snapshot: RecordingSnapshot): void {
    void this.followInput(snapshot).catch((error) => this.report(errorText(error)));
    const inputUid = snapshot.input?.uid;
    const inputChanged = inputUid !== this.lastInputUid;
    this.lastInputUid = inputUid;
    // A new input changes the popover's device list too.
    const send = inputChanged && this.popover.visible ? this.popover.refreshDevices() : this.popover.sendState();
    send.catch((error) => this.report(errorText(error)));
    void this.widget.update(snapshot);
  }

  onMuteState(): void {
    this.popover.sendState().catch((error) => this.report(errorText(error)));
    this.widget.refresh();
  }

  onLevel(reading: LevelReading): void {
    const levels = { micDbfs: reading.micDbfs, systemDbfs: reading.systemDbfs };
    if (this.popover.visible) void emit("tolvek:popover-levels", levels).catch(() => undefined);
    this.widget.sendLevels(levels);
  }

  /** The window events of the popover and the widget. */
  async register(runtime: RecordingRuntime): Promise<Array<() => Promise<void>>> {
    const guard = (label: string, run: () => Promise<void> | void) => {
      try {
        void Promise.resolve(run()).catch((error) => (label === "widget" ? console.error("Widget error:", error) : this.report(errorText(error))));
      } catch (error) {
        this.report(errorText(error));
      }
    };
    const payloadOf = (value: unknown): Record<string, unknown> =>
      value !== null && typeof value === "object" ? (value as Record<string, unknown>) : {};
    const stops = await Promise.all([
      listen("tolvek:popover-action", (e) => guard("popover", () => this.popoverAction(payloadOf(e.payload)))),
      listen("tolvek:popover-size", (e) => {
        const height = payloadOf(e.payload).height;
        if (this.popover.visible && typeof height === "number" && Number.isFinite(height)) {
          guard("popover", () => this.popover.resize(Math.max(1, Math.ceil(height))));
        }
      }),
      listen("tolvek:widget-action", (e) => guard("widget", () => this.widgetAction(payloadOf(e.payload)))),
      listen("tolvek:widget-toggle", (e) => guard("widget", () => this.widget.toggle(payloadOf(e.payload)))),
      listen("tolvek:widget-resize-request", (e) => guard("widget", () => this.widget.resizeRequest(payloadOf(e.payload)))),
      listen("window:widget:moved", (e) => this.widget.moved(payloadOf(e.payload))),
      listen("tolvek:settings-updated", (e) => {
        const value = payloadOf(e.payload).widgetHideFromCapture;
        if (typeof value === "boolean") guard("widget", () => this.applyProtection(value));
      }),
    ]);
    const unsubscribeSnapshot = runtime.subscribe((snapshot) => this.onSnapshot(snapshot));
    const unsubscribeLevels = runtime.subscribeLevels((reading) => this.onLevel(reading));
    const unsubscribeMute = this.deps.micControl()?.subscribe(() => this.onMuteState()) ?? (() => undefined);
    return [
      ...stops,
      async () => {
        unsubscribeSnapshot();
        unsubscribeLevels();
        unsubscribeMute();
      },
    ];
  }
}
