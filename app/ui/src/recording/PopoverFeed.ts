// The tray popover as the main window feeds it: where it opens beside the tray icon, the
// input devices it lists, the state it is sent (sent in order: an older send that ends
// late is dropped), the actions only it offers, and the start that was blocked.
import { errorText } from "../shared/errors";
import { openExternal, privacySettingsUrlForMissing } from "../engine/EnginePresentation";
import type { AudioDevice } from "../engine/EngineValues";
import { listDevices } from "../engine/EngineCommands";
import { emit } from "../host/events";
import { findWindow, monitorFromPoint, primaryMonitor, type Monitor } from "../host/window";
import { countUnassignedLabels, listMeetings } from "../meetings/MeetingStore";
import { loadSettings } from "../settings/SettingsStore";
import type { FeedHub } from "./FeedHub";
import { healthyTracks, trackWarnings } from "./OutputRoute";
import { nextInputUid, popoverHeightLimit, popoverPosition, POPOVER_WIDTH, type IconRect } from "./WindowLayout";

export type ListedDevice = { uid: string; name: string; transport: string; inputChannels: number; isDefaultInput: boolean };

/**
 * The monitor the popover drops on: the one holding the tray icon, whichever monitor the
 * main window is on; the main window's (else the primary) when the icon's centre is on none.
 */
export async function monitorForIcon(rect: IconRect): Promise<Monitor | null> {
  const centreX = Math.floor(rect.position.x + rect.size.width / 2);
  const centreY = Math.floor(rect.position.y + rect.size.height / 2);
  const holding = await monitorFromPoint(centreX, centreY).catch(() => null);
  if (holding !== null) return holding;
  const main = await findWindow("main");
  return (await main?.currentMonitor().catch(() => null)) ?? (await primaryMonitor());
}

export class PopoverFeed {
  visible = false;
  devices: ListedDevice[] = [];
  private trayRect: IconRect | null = null;
  private monitor: Monitor | null = null;
  private sequence = 0;
  private sent = 0;

  constructor(private readonly feeds: FeedHub) {}

  /** Opens the popover under the tray icon at `rect`, or closes it when open. */
  async toggle(rect: IconRect): Promise<void> {
    const popover = await findWindow("popover");
    if (popover === null) return;
    if (this.visible) {
      this.visible = false;
      await popover.hide();
      return;
    }
    const monitor = await monitorForIcon(rect);
    this.trayRect = rect;
    this.monitor = monitor;
    if (monitor === null) return;
    await this.resize(1);
    this.visible = true;
    this.feeds.refreshPermissions().catch((error) => console.error("Popover error:", error));
    await this.refreshDevices();
    await popover.show();
    await popover.setFocus();
  }

  /** A blocked start opens the popover with its reason; without a tray icon the main window shows it. */
  async showStartBlocked(message: string): Promise<void> {
    this.feeds.startFailure = message;
    const popover = await findWindow("popover");
    if (this.trayRect === null || this.monitor === null || popover === null || this.feeds.deps.runtime() === null) {
      this.feeds.report(message);
      await this.feeds.showMainWindow();
      return;
    }
    this.visible = true;
    await this.resize(1);
    await this.refreshDevices();
    await popover.show();
    await popover.setFocus();
  }

  async resize(height: number): Promise<void> {
    const popover = await findWindow("popover");
    const monitor = this.monitor;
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
      await this.sendState();
    }
  }

  async sendState(): Promise<void> {
    if (!this.visible) return;
    const { feeds } = this;
    const runtime = feeds.deps.runtime();
    if (runtime === null) return;
    const sequence = ++this.sequence;
    const snapshot = runtime.snapshot();
    const [settings, meetings, unassigned] = await Promise.all([loadSettings(), listMeetings(), countUnassignedLabels()]);
    if (sequence < this.sent || !this.visible) return;
    this.sent = sequence;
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
    const update = feeds.deps.updateStatus?.();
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
      trackWarnings: trackWarnings(snapshot.trackHealth ?? healthyTracks(), feeds.muted()),
      outputNotice: snapshot.outputRouteNotice ?? null,
      discardNotice: snapshot.discardNotice ?? null,
      devices: this.devices.map(({ uid, name, transport }) => ({ uid, name, transport })),
      ...(feeds.permissions !== null ? { permissions: feeds.permissions } : {}),
      ...(feeds.startFailure !== null ? { startFailure: feeds.startFailure } : {}),
      micMute: feeds.muteState(),
      ...(update?.status === "available" ? { updateAvailable: { version: update.version } } : {}),
    });
  }

  /** The popover's own actions (the recording controls it shares with the widget are handled before). */
  async action(payload: Record<string, unknown>): Promise<void> {
    const { feeds } = this;
    const runtime = feeds.deps.runtime();
    const popover = await findWindow("popover");
    switch (payload.action) {
      case "start":
        this.visible = false;
        feeds.startFailure = null;
        await popover?.hide().catch((error) => feeds.report(errorText(error)));
        await runtime?.userStart();
        return;
      case "show":
        this.visible = true;
        feeds.refreshPermissions().catch((error) => console.error("Popover error:", error));
        await this.refreshDevices();
        return;
      case "switch-input":
        if (typeof payload.uid !== "string") return;
        await runtime?.userSwitchInput(payload.uid);
        await feeds.deps.micControl()?.selectInput(payload.uid);
        return;
      case "open-meeting":
        if (Number.isInteger(payload.meetingId)) await feeds.navigate({ to: "meeting", meetingId: payload.meetingId });
        return;
      case "hide":
        this.visible = false;
        await popover?.hide();
        return;
      case "speakers":
        return feeds.navigate({ to: "speakers" });
      case "settings":
        return feeds.navigate({ to: "settings", pageId: typeof payload.pageId === "string" ? payload.pageId : "general" });
      case "updates":
        return feeds.navigate({ to: "settings", pageId: "about" });
      case "permissions":
        if (feeds.permissions !== null) await openExternal(privacySettingsUrlForMissing(feeds.permissions));
        return;
      case "quit":
        return feeds.deps.quit();
    }
  }
}
