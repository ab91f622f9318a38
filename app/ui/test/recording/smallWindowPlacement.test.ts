// Where the recording widget and the tray popover land on the monitors the shell reports:
// a place saved on another layout, scale or size, a monitor that went away, and a tray
// icon on another monitor than the main window.
import { describe, expect, it } from "vitest";
import { MUTE_CONTROL_UNAVAILABLE_STATE } from "../../src/engine/MicControlSession";
import type { Monitor, Point } from "../../src/host/window";
import type { FeedHub } from "../../src/recording/FeedHub";
import { healthyTracks } from "../../src/recording/OutputRoute";
import { monitorForIcon } from "../../src/recording/PopoverFeed";
import type { RecordingSnapshot } from "../../src/recording/RecordingSnapshot";
import { WidgetFeed } from "../../src/recording/WidgetFeed";
import { keptOnMonitor, widgetDefaultPosition } from "../../src/recording/WindowLayout";
import { saveSettings } from "../../src/settings/SettingsStore";
import { fakeMonitor } from "../fakeHost/services/windows";
import { useLibrary } from "../library/support/library";

const screen = (x: number, y: number, width: number, height: number, scaleFactor: number, panel = 0, name = `m${x},${y}`): Monitor => ({
  name,
  position: { x, y },
  size: { width, height },
  workArea: { position: { x, y: y + panel }, size: { width, height: height - panel } },
  scaleFactor,
});

// fakeMonitor: 1920 x 1080 at scale 2, a 32-pixel panel at the top.
const rightOfIt = screen(1920, 0, 1920, 1080, 2);
const belowIt = screen(0, 1080, 1280, 720, 2);
const compact = { width: 262, height: 40 };

describe("a place kept on the monitors", () => {
  it.each<[string, Point, Monitor[], Point | undefined]>([
    ["well inside: as it is", { x: 600, y: 400 }, [fakeMonitor], { x: 600, y: 400 }],
    ["saved at scale 1 in the corner, now at scale 2: pulled in by the larger size", { x: 1638, y: 1020 }, [fakeMonitor], { x: 1396, y: 1000 }],
    ["under the panel: moved below it", { x: 100, y: 0 }, [fakeMonitor], { x: 100, y: 32 }],
    ["on the monitor to the right: stays there", { x: 2500, y: 500 }, [fakeMonitor, rightOfIt], { x: 2500, y: 500 }],
    ["across two monitors: on the one holding most of it", { x: 1800, y: 500 }, [fakeMonitor, rightOfIt], { x: 1920, y: 500 }],
    ["on a stacked monitor below: stays there", { x: 300, y: 1500 }, [fakeMonitor, belowIt], { x: 300, y: 1500 }],
    ["on a monitor since removed: nowhere", { x: 2500, y: 500 }, [fakeMonitor], undefined],
    ["no monitors at all: nowhere", { x: 10, y: 10 }, [], undefined],
  ])("%s", (_case, saved, monitors, kept) => {
    expect(keptOnMonitor(saved, compact, monitors)).toEqual(kept);
  });
});

const snapshot = (meetingId: number): RecordingSnapshot =>
  ({
    tray: "recording",
    phase: "recording",
    meetingId,
    meetingsVersion: 0,
    elapsedS: 1,
    processing: [],
    queued: [],
    progress: {},
    outputRoute: null,
    outputRouteNotice: null,
    micSkipped: [],
    trackHealth: healthyTracks(),
    discardNotice: null,
    voiceprintBackfill: { running: false, done: 0, total: 0 },
    voiceprintJobs: 0,
    updateInstalling: false,
  }) as unknown as RecordingSnapshot;

const hub = (): FeedHub => ({
  deps: { runtime: () => null, micControl: () => null, tray: () => null, quit: async () => undefined },
  permissions: null,
  startFailure: null,
  report: () => undefined,
  muteState: () => MUTE_CONTROL_UNAVAILABLE_STATE,
  muted: () => false,
  refreshPermissions: async () => ({ microphone: "granted", systemAudio: "granted" }),
  showMainWindow: async () => undefined,
  navigate: async () => undefined,
});

describe("the recording widget on the monitors", () => {
  const library = useLibrary();
  const defaultPlace = widgetDefaultPosition(fakeMonitor, { width: 262, height: 145 });

  it.each<[string, Point | null, Monitor[], Point]>([
    ["no saved place: the default corner", null, [fakeMonitor], defaultPlace],
    ["a saved place on the one monitor: there", { x: 600, y: 400 }, [fakeMonitor], { x: 600, y: 400 }],
    ["a saved place on the right monitor: there", { x: 2500, y: 500 }, [fakeMonitor, rightOfIt], { x: 2500, y: 500 }],
    ["a saved place on a monitor since removed: the default corner", { x: 2500, y: 500 }, [fakeMonitor], defaultPlace],
    ["a saved place half off the screen: pulled back on", { x: 1800, y: 1060 }, [fakeMonitor], { x: 1396, y: 1000 }],
  ])("%s", async (_case, saved, monitors, expected) => {
    const { host } = library();
    host.monitors = monitors;
    await saveSettings({ widgetPosition: saved });
    await new WidgetFeed(hub()).update(snapshot(7));
    const widget = host.windows.get("widget")!;
    expect(widget.visible).toBe(true);
    expect(widget.position).toEqual(expected);
  });

  it("stays whole on its monitor when it grows from a saved place at the bottom", async () => {
    const { host } = library();
    await saveSettings({ widgetPosition: { x: 600, y: 1000 } });
    const feed = new WidgetFeed(hub());
    await feed.update(snapshot(8));
    expect(host.windows.get("widget")!.position).toEqual({ x: 600, y: 1000 });
    await saveSettings({ widgetExpanded: true });
    await feed.update(snapshot(8));
    // 145 points and the 20 of the mute control's reason line, at scale 2, above the work
    // area's bottom edge (1080).
    expect(host.windows.get("widget")!.position).toEqual({ x: 600, y: 1080 - 2 * (145 + 20) });
  });
});

describe("the popover's monitor", () => {
  const library = useLibrary();

  it.each<[string, { x: number; y: number }, Monitor[], string | null]>([
    ["the icon on the main window's monitor", { x: 1880, y: 0 }, [fakeMonitor, rightOfIt], fakeMonitor.name],
    ["the icon on another monitor than the main window's", { x: 3800, y: 0 }, [fakeMonitor, rightOfIt], rightOfIt.name],
    ["the icon on no monitor: the main window's", { x: 9000, y: 0 }, [fakeMonitor, rightOfIt], fakeMonitor.name],
  ])("%s", async (_case, icon, monitors, expected) => {
    const { host } = library();
    host.monitors = monitors;
    host.windows.get("main")!.position = { x: 100, y: 100 };
    const chosen = await monitorForIcon({ position: icon, size: { width: 32, height: 32 } });
    expect(chosen?.name ?? null).toBe(expected);
  });
});
