// The recording widget as the main window feeds it: shown for the meeting that records
// (or for the short discard notice), compact or expanded (a new warning expands it until
// dismissed), placed where the user left it and out of the prompt's way, and sent its state.
// Moves made here are told apart from the user's drags, which alone are saved.
import { emit } from "../host/events";
import { availableMonitors, findWindow, primaryMonitor, type HostWindow, type Point, type Size } from "../host/window";
import { loadSettings, saveSettings } from "../settings/SettingsStore";
import type { FeedHub } from "./FeedHub";
import { oneAtATime } from "./OneAtATime";
import { trackWarnings } from "./OutputRoute";
import type { RecordingSnapshot } from "./RecordingSnapshot";
import {
  belowPrompt,
  bluetoothInputWarning,
  isBluetoothTransport,
  keptOnMonitor,
  muteReasonOf,
  widgetDefaultPosition,
  widgetExpandedSize,
  WIDGET_COMPACT_HEIGHT,
  WIDGET_NOTICE_HEIGHT,
  WIDGET_WIDTH,
} from "./WindowLayout";

const EXPECTED_MOVE_MS = 1_000;
const MOVE_TOLERANCE = 4;
const POSITION_SAVE_MS = 150;

type Presentation = "compact" | "expanded";

export class WidgetFeed {
  private shown = false;
  private meeting: number | undefined;
  private presentation: Presentation = "compact";
  private height = WIDGET_COMPACT_HEIGHT;
  private size: Size = { width: WIDGET_WIDTH, height: WIDGET_COMPACT_HEIGHT };
  private dismissedKey = "";
  private lastNoticeKey = "";
  private adjusted: Point | null = null;
  private expectedMoves: Array<{ at: number; point: Point }> = [];
  private programmatic = false;
  private positionTimer: ReturnType<typeof setTimeout> | null = null;
  private latest: RecordingSnapshot | null = null;
  private readonly ops = oneAtATime();

  constructor(private readonly feeds: FeedHub) {}

  /** The mute state changed: the last snapshot is shown again. */
  refresh(): void {
    if (this.latest !== null) void this.update(this.latest);
  }

  sendLevels(levels: { micDbfs: number; systemDbfs: number }): void {
    if (this.shown) void emit("tolvek:widget-levels", { meetingId: this.meeting, ...levels }).catch(() => undefined);
  }

  /** Every snapshot: the widget shows, hides, resizes or is sent its state. */
  update(snapshot: RecordingSnapshot): Promise<void> {
    this.latest = snapshot;
    return this.ops(() => this.place(snapshot)).catch((error) => console.error("Widget error:", error));
  }

  private async place(snapshot: RecordingSnapshot): Promise<void> {
    // 1. Which meeting it is for: the recording, or (idle) the one whose discard notice shows.
    const widget = await findWindow("widget");
    const shownMeeting = this.shown ? this.meeting : snapshot.discardedMeetingId;
    const noticeMode = snapshot.phase === "idle" && snapshot.discardNotice !== null && shownMeeting !== undefined;
    const target = noticeMode ? shownMeeting : snapshot.meetingId;
    // Nothing to show: hidden, and forgets its place beside the prompt and its dismissed notice.
    if (widget === null || target === undefined || (!noticeMode && !["recording", "paused", "stopping"].includes(snapshot.phase))) {
      const wasShown = this.shown;
      this.shown = false;
      this.meeting = undefined;
      this.adjusted = null;
      this.dismissedKey = "";
      this.lastNoticeKey = "";
      this.presentation = "compact";
      this.height = WIDGET_COMPACT_HEIGHT;
      if (wasShown && widget !== null) await widget.hide();
      return;
    }
    // 2. Its warnings; a set of warnings not seen before expands it until the user dismisses it.
    const settings = await loadSettings();
    const mute = this.feeds.muteState();
    const input = snapshot.input;
    const inputWarning = input !== undefined && isBluetoothTransport(input.transport) ? bluetoothInputWarning(input.name) : undefined;
    const warnings = trackWarnings(snapshot.trackHealth, this.feeds.muted());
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
    // 3. Its size (a stopping recording stays compact), and the size its default place is worked out for.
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
    // 4. Shown for a new meeting where the user left it (else the default place), or moved for a new size.
    if (!this.shown || this.meeting !== target) {
      if (this.meeting !== target) this.adjusted = null;
      const start =
        settings.widgetPosition === null
          ? await this.defaultPosition(placementSize)
          : await this.onScreen(settings.widgetPosition, size, placementSize);
      const position = await this.avoidPrompt(start, size);
      await this.programmaticChange(widget, size, position);
      await widget.setVisibleOnAllWorkspaces(true).catch((error) => console.error("Widget error:", error));
      await widget.show();
      this.shown = true;
      this.meeting = target;
      console.info(`[widget] shown meeting ${target}`);
    } else if (presentation !== this.presentation || size.height !== this.height) {
      const start =
        settings.widgetPosition === null && this.adjusted === null
          ? await this.defaultPosition(placementSize)
          : await this.onScreen(await widget.outerPosition(), size, placementSize);
      const position = await this.avoidPrompt(start, size);
      await this.programmaticChange(widget, size, position);
    }
    // 5. The page's state.
    this.presentation = presentation;
    this.height = size.height;
    this.size = size;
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

  /**
   * A place of the user's (or where the widget is) kept whole on the monitor holding it, as
   * the widget grows or the place was saved on another layout or scale; the default place
   * when its monitor is gone.
   */
  private async onScreen(position: Point, size: Size, placementSize: Size): Promise<Point> {
    const monitors = await availableMonitors().catch(() => []);
    if (monitors.length === 0) return position;
    return keptOnMonitor(position, size, monitors) ?? (await this.defaultPosition(placementSize));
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

  /** The user expanded or collapsed the widget, or dismissed the notice that expanded it. */
  toggle(payload: { expanded?: unknown; dismissNotice?: unknown }): Promise<void> {
    return this.ops(async () => {
      if (payload.expanded === false && payload.dismissNotice === true) this.dismissedKey = this.lastNoticeKey;
      if (typeof payload.expanded === "boolean") await saveSettings({ widgetExpanded: payload.expanded });
      if (this.latest !== null) await this.place(this.latest);
    }).catch((error) => console.error("Widget error:", error));
  }

  /** The page asks for a size before it draws the other presentation. */
  resizeRequest(payload: { requestId?: unknown; presentation?: unknown }): Promise<void> {
    return this.ops(async () => {
      const { requestId, presentation } = payload;
      if (!Number.isInteger(requestId) || (presentation !== "expanded" && presentation !== "compact")) return;
      const widget = await findWindow("widget");
      if (this.shown && widget !== null) {
        const size =
          presentation === "expanded"
            ? this.size.height > WIDGET_COMPACT_HEIGHT
              ? this.size
              : { width: WIDGET_WIDTH, height: WIDGET_NOTICE_HEIGHT }
            : { width: WIDGET_WIDTH, height: WIDGET_COMPACT_HEIGHT };
        this.programmatic = true;
        try {
          await widget.setSize(size.width, size.height, "Logical");
        } finally {
          this.programmatic = false;
        }
        this.presentation = presentation;
        this.height = size.height;
      }
      await emit("tolvek:widget-resize-ready", { requestId, presentation });
    }).catch((error) => console.error("Widget error:", error));
  }

  /** The user dragged the widget: its place is saved, unless the move was our own. */
  moved(point: { x?: unknown; y?: unknown }): void {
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

}
