// The main window's side of the tray popover and the recording widget: the state both
// are sent, the actions they send back, where they sit on screen, the widget's capture
// protection, the permission refresher that also feeds the tray, and a blocked start.
import { errorText } from "../shared/errors";
import { openExternal, privacySettingsUrlForMissing } from "../engine/EnginePresentation";
import type { AudioDevice, MicMuteState, PermissionPair } from "../engine/EngineValues";
import type { MicControlSession } from "../engine/MicControlSession";
import { MUTE_CONTROL_UNAVAILABLE_STATE } from "../engine/MicControlSession";
import { readPermissions, listDevices } from "../engine/EngineCommands";
import { emit, listen } from "../host/events";
import { findWindow, primaryMonitor, type HostWindow, type Monitor, type Point, type Size } from "../host/window";
import { countUnassignedLabels, listMeetings } from "../meetings/MeetingStore";
import type { Settings } from "../settings/Settings";
import { loadSettings, saveSettings } from "../settings/SettingsStore";
import { healthyTracks, trackWarnings } from "./OutputRoute";
import type { TrayUpdate } from "./RecordingEnvironment";
import type { LevelReading, RecordingRuntime, RecordingSnapshot } from "./RecordingRuntime";
import {
  belowPrompt,
  bluetoothInputWarning,
  isBluetoothTransport,
  muteReasonOf,
  nextInputUid,
  permissionWarningText,
  popoverHeightLimit,
  popoverPosition,
  POPOVER_WIDTH,
  widgetDefaultPosition,
  widgetExpandedSize,
  WIDGET_COMPACT_HEIGHT,
  WIDGET_NOTICE_HEIGHT,
  WIDGET_WIDTH,
  type IconRect,
} from "./WindowLayout";

/** The tray icon as the feeding sees it (the icon itself belongs to the tray module). */
export interface TrayView {
  update(update: TrayUpdate & { permissionWarning?: string }): Promise<void>;
}

export interface FeedDependencies {
  runtime(): RecordingRuntime | null;
  micControl(): MicControlSession | null;
  tray(): TrayView | null;
  quit(): Promise<void>;
  /** The update module's status ("available" with its version), when there is one. */
  updateStatus?(): { status: string; version?: string } | null;
  /** Puts the main window back where the user left it. */
  applyMainWindowFrame?(): Promise<void>;
  onError?(message: string): void;
}

const EXPECTED_MOVE_MS = 1_000;
const MOVE_TOLERANCE = 4;
const POSITION_SAVE_MS = 150;

type Presentation = "compact" | "expanded";

const chain = () => {
  let tail: Promise<unknown> = Promise.resolve();
  return <T>(run: () => Promise<T>): Promise<T> => {
    const next = tail.then(run, run);
    tail = next.catch(() => undefined);
    return next;
  };
};

export class WindowFeeds {
  popoverVisible = false;
  private trayRect: IconRect | null = null;
  private popoverMonitor: Monitor | null = null;
  permissions: PermissionPair | null = null;
  startFailure: string | null = null;
  devices: Array<{ uid: string; name: string; transport: string; inputChannels: number; isDefaultInput: boolean }> = [];
  private permissionQuery: Promise<PermissionPair> | null = null;
  private popoverSequence = 0;
  private popoverSent = 0;
  private lastInputUid: string | undefined;
  private lastSelected: string | undefined;

  // widget
  private widgetShown = false;
  private widgetMeeting: number | undefined;
  private presentation: Presentation = "compact";
  private widgetHeight = WIDGET_COMPACT_HEIGHT;
  private widgetSize: Size = { width: WIDGET_WIDTH, height: WIDGET_COMPACT_HEIGHT };
  private dismissedKey = "";
  private lastNoticeKey = "";
  private adjusted: Point | null = null;
  private expectedMoves: Array<{ at: number; point: Point }> = [];
  private programmatic = false;
  private protection: boolean | null = null;
  private positionTimer: ReturnType<typeof setTimeout> | null = null;
  private latest: RecordingSnapshot | null = null;

  private readonly clicks = chain();
  private readonly widgetOps = chain();
  private readonly protectionOps = chain();

  constructor(private readonly deps: FeedDependencies) {}

  private report(message: string): void {
    if (this.deps.onError) this.deps.onError(message);
    else console.error("Popover error:", message);
  }

  private muteState(): MicMuteState {
    return this.deps.micControl()?.state() ?? MUTE_CONTROL_UNAVAILABLE_STATE;
  }

  private muted(): boolean {
    const state = this.muteState();
    return state.canSet && state.muted;
  }

  // --- permissions and the tray ---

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

  async showStartBlocked(message: string): Promise<void> {
    this.startFailure = message;
    const popover = await findWindow("popover");
    if (this.trayRect === null || this.popoverMonitor === null || popover === null || this.deps.runtime() === null) {
      this.report(message);
      await this.showMainWindow();
      return;
    }
    this.popoverVisible = true;
    await this.resizePopover(1);
    await this.refreshDevices();
    await popover.show();
    await popover.setFocus();
  }

  // --- the popover ---

  togglePopover(rect: IconRect): Promise<void> {
    return this.clicks(async () => {
      const popover = await findWindow("popover");
      if (popover === null) return;
      if (this.popoverVisible) {
        this.popoverVisible = false;
        await popover.hide();
        return;
      }
      const main = await findWindow("main");
      const monitor = (await main?.currentMonitor().catch(() => null)) ?? (await primaryMonitor());
      this.trayRect = rect;
      this.popoverMonitor = monitor;
      if (monitor === null) return;
      await this.resizePopover(1);
      this.popoverVisible = true;
      this.refreshPermissions().catch((error) => console.error("Popover error:", error));
      await this.refreshDevices();
      await popover.show();
      await popover.setFocus();
    });
  }

  async resizePopover(height: number): Promise<void> {
    const popover = await findWindow("popover");
    const monitor = this.popoverMonitor;
    const rect = this.trayRect;
    if (popover === null || monitor === null || rect === null) return;
    const size = { width: POPOVER_WIDTH, height: popoverHeightLimit(height, monitor) };
    const position = popoverPosition(rect, monitor, size);
    await popover.setSize(size.width, size.height, "Logical");
    await popover.setPosition(position.x, position.y, "Physical");
  }

  async refreshDevices(): Promise<void> {
    try {
      const seen = new Set<string>();
      this.devices = (await listDevices()).filter((device) => {
        if (device.inputChannels < 1 || device.uid === "" || seen.has(device.uid)) return false;
        seen.add(device.uid);
        return true;
      });
    } finally {
      await this.sendPopoverState();
    }
  }

  async sendPopoverState(): Promise<void> {
    if (!this.popoverVisible) return;
    const runtime = this.deps.runtime();
    if (runtime === null) return;
    const sequence = ++this.popoverSequence;
    const snapshot = runtime.snapshot();
    const [settings, meetings, unassigned] = await Promise.all([loadSettings(), listMeetings(), countUnassignedLabels()]);
    if (sequence < this.popoverSent || !this.popoverVisible) return;
    this.popoverSent = sequence;
    const recent = meetings
      .filter((meeting) => meeting.status !== "discarded")
      .slice(0, 3)
      .map((meeting) => {
        const fraction = snapshot.progress[meeting.id]?.fraction;
        return {
          id: meeting.id,
          title: meeting.title,
          status: meeting.status,
          trigger_app: meeting.trigger_app,
          ...(meeting.status === "processing" && typeof fraction === "number" ? { progressFraction: fraction } : {}),
          unassignedCount: unassigned.get(meeting.id) ?? 0,
        };
      });
    const update = this.deps.updateStatus?.();
    await emit("tolvek:popover-state", {
      tray: snapshot.tray,
      title: snapshot.title,
      elapsedS: snapshot.elapsedS,
      recent,
      theme: settings.theme,
      input: snapshot.input,
      nextInputUid: nextInputUid(settings.preferredInputUids, this.devices as AudioDevice[]),
      micSkipped: snapshot.micSkipped,
      micAttaching: snapshot.micAttaching ?? null,
      trackWarnings: trackWarnings(snapshot.trackHealth ?? healthyTracks(), this.muted()),
      outputNotice: snapshot.outputRouteNotice ?? null,
      discardNotice: snapshot.discardNotice ?? null,
      devices: this.devices.map(({ uid, name, transport }) => ({ uid, name, transport })),
      ...(this.permissions !== null ? { permissions: this.permissions } : {}),
      ...(this.startFailure !== null ? { startFailure: this.startFailure } : {}),
      micMute: this.muteState(),
      ...(update?.status === "available" ? { updateAvailable: { version: update.version } } : {}),
    });
  }

  async showMainWindow(): Promise<void> {
    await this.deps.applyMainWindowFrame?.().catch(() => undefined);
    const main = await findWindow("main");
    if (main === null) return;
    await main.unminimize();
    await main.show();
    await main.setFocus();
  }

  private async navigate(payload: Record<string, unknown>): Promise<void> {
    await this.showMainWindow();
    await emit("tolvek:navigate", payload);
  }

  async popoverAction(payload: Record<string, unknown>): Promise<void> {
    if (await this.recordingControlAction(payload)) return;
    const runtime = this.deps.runtime();
    const popover = await findWindow("popover");
    switch (payload.action) {
      case "start":
        this.popoverVisible = false;
        this.startFailure = null;
        await popover?.hide().catch((error) => this.report(errorText(error)));
        await runtime?.userStart();
        return;
      case "show":
        this.popoverVisible = true;
        this.refreshPermissions().catch((error) => console.error("Popover error:", error));
        await this.refreshDevices();
        return;
      case "switch-input":
        if (typeof payload.uid !== "string") return;
        await runtime?.userSwitchInput(payload.uid);
        await this.deps.micControl()?.selectInput(payload.uid);
        return;
      case "open-meeting":
        if (Number.isInteger(payload.meetingId)) await this.navigate({ to: "meeting", meetingId: payload.meetingId });
        return;
      case "hide":
        this.popoverVisible = false;
        await popover?.hide();
        return;
      case "speakers":
        return this.navigate({ to: "speakers" });
      case "settings":
        return this.navigate({ to: "settings", pageId: typeof payload.pageId === "string" ? payload.pageId : "general" });
      case "updates":
        return this.navigate({ to: "settings", pageId: "about" });
      case "permissions":
        if (this.permissions !== null) await openExternal(privacySettingsUrlForMissing(this.permissions));
        return;
      case "quit":
        return this.deps.quit();
    }
  }

  private async answerRoute(payload: Record<string, unknown>): Promise<void> {
    const { uid, answer } = payload;
    if (typeof uid === "string" && uid !== "" && (answer === "headphones" || answer === "speakers")) {
      await this.deps.runtime()?.answerOutputRoute(uid, answer);
    }
  }

  async widgetAction(payload: Record<string, unknown>): Promise<void> {
    await this.recordingControlAction(payload);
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
      if (this.devices.length === 0) await this.refreshDevices().catch(() => undefined);
      uid = nextInputUid(settings.preferredInputUids, this.devices as AudioDevice[]);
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

  /** Every runtime snapshot reaches the popover, the widget and the mute control. */
  onSnapshot(snapshot: RecordingSnapshot): void {
    this.latest = snapshot;
    void this.followInput(snapshot).catch((error) => this.report(errorText(error)));
    const inputUid = snapshot.input?.uid;
    const inputChanged = inputUid !== this.lastInputUid;
    this.lastInputUid = inputUid;
    const send = inputChanged && this.popoverVisible ? this.refreshDevices() : this.sendPopoverState();
    send.catch((error) => this.report(errorText(error)));
    void this.updateWidget(snapshot);
  }

  onMuteState(): void {
    this.sendPopoverState().catch((error) => this.report(errorText(error)));
    if (this.latest !== null) void this.updateWidget(this.latest);
  }

  onLevel(reading: LevelReading): void {
    const levels = { micDbfs: reading.micDbfs, systemDbfs: reading.systemDbfs };
    if (this.popoverVisible) void emit("tolvek:popover-levels", levels).catch(() => undefined);
    if (this.widgetShown) void emit("tolvek:widget-levels", { meetingId: this.widgetMeeting, ...levels }).catch(() => undefined);
  }

  // --- the widget ---

  updateWidget(snapshot: RecordingSnapshot): Promise<void> {
    return this.widgetOps(() => this.placeWidget(snapshot)).catch((error) => console.error("Widget error:", error));
  }

  private async placeWidget(snapshot: RecordingSnapshot): Promise<void> {
    const widget = await findWindow("widget");
    const shownMeeting = this.widgetShown ? this.widgetMeeting : snapshot.discardedMeetingId;
    const noticeMode = snapshot.phase === "idle" && snapshot.discardNotice !== null && shownMeeting !== undefined;
    const target = noticeMode ? shownMeeting : snapshot.meetingId;
    if (widget === null || target === undefined || (!noticeMode && !["recording", "paused", "stopping"].includes(snapshot.phase))) {
      const wasShown = this.widgetShown;
      this.widgetShown = false;
      this.widgetMeeting = undefined;
      this.adjusted = null;
      this.dismissedKey = "";
      this.lastNoticeKey = "";
      this.presentation = "compact";
      this.widgetHeight = WIDGET_COMPACT_HEIGHT;
      if (wasShown && widget !== null) await widget.hide();
      return;
    }
    const settings = await loadSettings();
    const mute = this.muteState();
    const input = snapshot.input;
    const inputWarning = input !== undefined && isBluetoothTransport(input.transport) ? bluetoothInputWarning(input.name) : undefined;
    const warnings = trackWarnings(snapshot.trackHealth, this.muted());
    const notice = snapshot.outputRouteNotice;
    const key =
      notice === null && inputWarning === undefined && warnings.length === 0
        ? ""
        : JSON.stringify([target, notice?.kind ?? null, notice?.uid ?? null, notice?.name ?? null, inputWarning ?? null, warnings]);
    if (key !== this.lastNoticeKey) this.dismissedKey = "";
    this.lastNoticeKey = key;
    const forced = key !== "" && key !== this.dismissedKey;
    const wanted = noticeMode || settings.widgetExpanded || forced;
    const presentation: Presentation = wanted && snapshot.phase !== "stopping" ? "expanded" : "compact";
    const expandedSize = widgetExpandedSize({
      muteReason: muteReasonOf(mute),
      notice,
      inputWarning: inputWarning !== undefined,
      trackWarnings: warnings.length,
    });
    const size = noticeMode
      ? { width: WIDGET_WIDTH, height: WIDGET_NOTICE_HEIGHT }
      : presentation === "expanded"
        ? expandedSize
        : { width: WIDGET_WIDTH, height: WIDGET_COMPACT_HEIGHT };
    const placementSize = presentation === "expanded" ? expandedSize : { width: WIDGET_WIDTH, height: WIDGET_NOTICE_HEIGHT };
    if (!this.widgetShown || this.widgetMeeting !== target) {
      if (this.widgetMeeting !== target) this.adjusted = null;
      const start = settings.widgetPosition ?? (await this.defaultPosition(placementSize));
      const position = await this.avoidPrompt(start, size);
      await this.programmaticChange(widget, size, position);
      await widget.setVisibleOnAllWorkspaces(true).catch((error) => console.error("Widget error:", error));
      await widget.show();
      this.widgetShown = true;
      this.widgetMeeting = target;
      console.info(`[widget] shown meeting ${target}`);
    } else if (presentation !== this.presentation || size.height !== this.widgetHeight) {
      const start =
        settings.widgetPosition === null && this.adjusted === null ? await this.defaultPosition(placementSize) : await widget.outerPosition();
      const position = await this.avoidPrompt(start, size);
      await this.programmaticChange(widget, size, position);
    }
    this.presentation = presentation;
    this.widgetHeight = size.height;
    this.widgetSize = size;
    await emit("tolvek:widget-state", {
      meetingId: target,
      phase: noticeMode ? "idle" : snapshot.phase,
      title: snapshot.title ?? "Recording",
      elapsedS: snapshot.elapsedS,
      theme: settings.theme,
      inputName: input?.name || "Microphone",
      expanded: noticeMode || presentation === "expanded",
      micMute: mute,
      ...(noticeMode ? { discardNotice: snapshot.discardNotice } : {}),
      ...(inputWarning !== undefined ? { inputWarning } : {}),
      trackWarnings: warnings,
      ...(notice !== null ? { outputNotice: notice } : {}),
      ...(forced ? { noticeForced: true } : {}),
    });
  }

  private async defaultPosition(size: Size): Promise<Point> {
    const monitor = await primaryMonitor();
    return monitor === null ? { x: 0, y: 0 } : widgetDefaultPosition(monitor, size);
  }

  private async programmaticChange(widget: HostWindow, size: Size, position: Point): Promise<void> {
    this.programmatic = true;
    try {
      this.expect(await widget.outerPosition().catch(() => null));
      await widget.setSize(size.width, size.height, "Logical");
      this.expect(await widget.outerPosition().catch(() => null));
      this.expect(position);
      await widget.setPosition(position.x, position.y, "Physical");
    } finally {
      this.programmatic = false;
    }
  }

  private expect(point: Point | null): void {
    if (point !== null) this.expectedMoves.push({ at: Date.now(), point });
  }

  private async avoidPrompt(position: Point, size: Size): Promise<Point> {
    const start = this.adjusted ?? position;
    const prompt = await findWindow("prompt");
    if (prompt === null || !(await prompt.isVisible().catch(() => false))) return start;
    const [at, promptSize] = await Promise.all([prompt.outerPosition(), prompt.outerSize()]);
    const monitor = (await prompt.currentMonitor().catch(() => null)) ?? (await primaryMonitor());
    if (monitor === null) return start;
    const s = monitor.scaleFactor;
    const moved = belowPrompt(
      { x: start.x, y: start.y, width: size.width * s, height: size.height * s },
      { x: at.x, y: at.y, width: promptSize.width, height: promptSize.height },
      monitor,
    );
    if (moved !== undefined) this.adjusted = moved;
    return moved ?? start;
  }

  widgetToggle(payload: { expanded?: unknown; dismissNotice?: unknown }): Promise<void> {
    return this.widgetOps(async () => {
      if (payload.expanded === false && payload.dismissNotice === true) this.dismissedKey = this.lastNoticeKey;
      if (typeof payload.expanded === "boolean") await saveSettings({ widgetExpanded: payload.expanded });
      if (this.latest !== null) await this.placeWidget(this.latest);
    }).catch((error) => console.error("Widget error:", error));
  }

  widgetResizeRequest(payload: { requestId?: unknown; presentation?: unknown }): Promise<void> {
    return this.widgetOps(async () => {
      const { requestId, presentation } = payload;
      if (!Number.isInteger(requestId) || (presentation !== "expanded" && presentation !== "compact")) return;
      const widget = await findWindow("widget");
      if (this.widgetShown && widget !== null) {
        const size =
          presentation === "expanded"
            ? this.widgetSize.height > WIDGET_COMPACT_HEIGHT
              ? this.widgetSize
              : { width: WIDGET_WIDTH, height: WIDGET_NOTICE_HEIGHT }
            : { width: WIDGET_WIDTH, height: WIDGET_COMPACT_HEIGHT };
        this.programmatic = true;
        try {
          await widget.setSize(size.width, size.height, "Logical");
        } finally {
          this.programmatic = false;
        }
        this.presentation = presentation;
        this.widgetHeight = size.height;
      }
      await emit("tolvek:widget-resize-ready", { requestId, presentation });
    }).catch((error) => console.error("Widget error:", error));
  }

  widgetMoved(point: { x?: unknown; y?: unknown }): void {
    const { x, y } = point;
    if (typeof x !== "number" || typeof y !== "number" || !Number.isFinite(x) || !Number.isFinite(y)) return;
    const near = (p: Point) => Math.abs(p.x - x) <= MOVE_TOLERANCE && Math.abs(p.y - y) <= MOVE_TOLERANCE;
    if (this.programmatic || (this.adjusted !== null && near(this.adjusted))) return;
    const now = Date.now();
    this.expectedMoves = this.expectedMoves.filter((move) => now - move.at <= EXPECTED_MOVE_MS);
    const expected = this.expectedMoves.findIndex((move) => near(move.point));
    if (expected >= 0) {
      this.expectedMoves.splice(expected, 1);
      return;
    }
    this.adjusted = null;
    if (this.positionTimer !== null) clearTimeout(this.positionTimer);
    this.positionTimer = setTimeout(() => {
      this.positionTimer = null;
      saveSettings({ widgetPosition: { x, y } }).catch((error) => console.error("Widget error:", error));
    }, POSITION_SAVE_MS);
  }

  /** Keeps the widget's capture protection in step with the setting, writing the setting back when it cannot be. */
  applyProtection(value?: boolean): Promise<void> {
    return this.protectionOps(async () => {
      let wanted = value;
      if (wanted === undefined) {
        try {
          wanted = (await loadSettings()).widgetHideFromCapture;
        } catch {
          console.info("[widget] content protection setting could not be reconciled");
          return;
        }
      }
      if (wanted === this.protection) return;
      const widget = await findWindow("widget");
      if (widget === null) {
        console.info("[widget] window unavailable; content protection was not applied");
        return;
      }
      try {
        await widget.setContentProtected(wanted);
        this.protection = wanted;
      } catch {
        if (this.protection === null) {
          console.info("[widget] content protection could not be applied");
          this.protection = !wanted;
        } else {
          console.info("[widget] content protection change was rejected");
        }
        const applied = this.protection;
        await saveSettings({ widgetHideFromCapture: applied } as Partial<Settings>);
        await emit("tolvek:settings-updated", { widgetHideFromCapture: applied });
      }
    });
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
        if (this.popoverVisible && typeof height === "number" && Number.isFinite(height)) {
          guard("popover", () => this.resizePopover(Math.max(1, Math.ceil(height))));
        }
      }),
      listen("tolvek:widget-action", (e) => guard("widget", () => this.widgetAction(payloadOf(e.payload)))),
      listen("tolvek:widget-toggle", (e) => guard("widget", () => this.widgetToggle(payloadOf(e.payload)))),
      listen("tolvek:widget-resize-request", (e) => guard("widget", () => this.widgetResizeRequest(payloadOf(e.payload)))),
      listen("window:widget:moved", (e) => this.widgetMoved(payloadOf(e.payload))),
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
