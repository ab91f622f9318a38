// The main window's saved frame: fitted to the monitor when restored, saved once the window
// has come to rest, and written at once when the window is closed.
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  fitFrame,
  monitorForFrame,
  prepareMainWindowFrame,
  readFrame,
  WindowFrameKeeper,
  type FramePort,
  type PlacementMonitors,
  type WindowFrame,
} from "../../src/main/WindowFrameKeeper";
import type { Monitor } from "../../src/host/window";
import { loadSettings, saveSettings } from "../../src/settings/SettingsStore";
import { useLibrary } from "../library/support/library";

const monitor = (width: number, height: number, scaleFactor = 1, x = 0, y = 0): Monitor => ({
  name: "screen",
  position: { x, y },
  size: { width, height },
  workArea: { position: { x, y: y + 30 }, size: { width, height: height - 30 } },
  scaleFactor,
});

const only = (screen: Monitor): PlacementMonitors => ({ current: screen, all: [screen] });

describe("fitting a saved frame", () => {
  it.each<[string, WindowFrame, Monitor, WindowFrame]>([
    ["fits as saved", { x: 100, y: 80, width: 1200, height: 700 }, monitor(1920, 1080), { x: 100, y: 80, width: 1200, height: 700 }],
    ["wider than the work area: work-area width, moved back inside", { x: 900, y: 40, width: 2400, height: 700 }, monitor(1920, 1080), { x: 0, y: 40, width: 1920, height: 700 }],
    ["never below the minimum size", { x: 10, y: 40, width: 300, height: 200 }, monitor(1920, 1080), { x: 10, y: 40, width: 960, height: 600 }],
    ["off the bottom right: pulled in by the scaled size", { x: 3000, y: 2000, width: 1000, height: 600 }, monitor(2560, 1440, 2), { x: 560, y: 240, width: 1000, height: 600 }],
    ["a work area smaller than the minimum keeps its own edge", { x: 50, y: 50, width: 1000, height: 700 }, monitor(800, 500), { x: 0, y: 30, width: 960, height: 600 }],
    ["a scale of 0 counts as 1", { x: 100, y: 100, width: 1000, height: 700 }, monitor(1920, 1080, 0), { x: 100, y: 100, width: 1000, height: 700 }],
  ])("%s", (_case, saved, screen, fitted) => {
    expect(fitFrame(saved, screen)).toEqual(fitted);
  });

  // Two monitors side by side, the right one with a 30-pixel panel: the main window is
  // still at the top-left corner of the left one when its frame is restored.
  const left = monitor(1920, 1080);
  const right = monitor(2560, 1440, 2, 1920, 0);
  const sideBySide: PlacementMonitors = { current: left, all: [left, right] };
  it.each<[string, WindowFrame, PlacementMonitors, WindowFrame]>([
    ["left on the right monitor: opens there", { x: 2200, y: 100, width: 1000, height: 600 }, sideBySide, { x: 2200, y: 100, width: 1000, height: 600 }],
    ["mostly on the right monitor: pulled into it, not onto the left", { x: 1800, y: 100, width: 1000, height: 600 }, sideBySide, { x: 1920, y: 100, width: 1000, height: 600 }],
    ["under the right monitor's panel: moved below it", { x: 2400, y: 0, width: 1000, height: 600 }, sideBySide, { x: 2400, y: 30, width: 1000, height: 600 }],
    ["on a monitor since removed: on the window's monitor", { x: 2200, y: 300, width: 1000, height: 600 }, only(left), { x: 920, y: 300, width: 1000, height: 600 }],
    ["in a gap of the screen no monitor covers: on the window's monitor", { x: 5000, y: 5000, width: 1000, height: 600 }, sideBySide, { x: 920, y: 480, width: 1000, height: 600 }],
  ])("%s", (_case, saved, monitors, fitted) => {
    const chosen = monitorForFrame(saved, monitors);
    expect(chosen).not.toBeNull();
    expect(fitFrame(saved, chosen!)).toEqual(fitted);
  });

  it("reads the window's frame in logical points, or nothing from unusable values", () => {
    expect(readFrame({ x: 10.4, y: 20.6 }, { width: 2400, height: 1400 }, 2)).toEqual({ x: 10, y: 21, width: 1200, height: 700 });
    expect(readFrame({ x: 0, y: 0 }, { width: 800, height: 400 }, 1)).toEqual({ x: 0, y: 0, width: 960, height: 600 });
    expect(readFrame({ x: 0, y: 0 }, { width: 2400, height: 1400 }, 0)).toBeNull();
    expect(readFrame({ x: Number.NaN, y: 0 }, { width: 2400, height: 1400 }, 1)).toBeNull();
  });
});

function fakeWindow(saved: WindowFrame | null) {
  let changed = () => undefined as void;
  const calls: string[] = [];
  const state = { position: { x: 5, y: 6 }, inner: { width: 1300, height: 800 }, scale: 1 };
  const saves: WindowFrame[] = [];
  let failNext = false;
  const port: FramePort = {
    loadFrame: async () => saved,
    saveFrame: async (frame) => {
      if (failNext) {
        failNext = false;
        throw new Error("database is locked");
      }
      saves.push(frame);
    },
    monitors: async () => only(monitor(1920, 1080)),
    setSize: async (width, height) => void calls.push(`size ${width}x${height}`),
    setPosition: async (x, y) => void calls.push(`position ${x},${y}`),
    outerPosition: async () => state.position,
    innerSize: async () => state.inner,
    scaleFactor: async () => state.scale,
    watch: async (listener) => {
      changed = listener;
      return () => {
        changed = () => undefined;
      };
    },
  };
  return {
    port,
    calls,
    saves,
    state,
    move: () => changed(),
    failNextSave: () => {
      failNext = true;
    },
  };
}

/** Notes in the window's calls when the keeper starts following its changes. */
function recordWatching(window: ReturnType<typeof fakeWindow>) {
  const watch = window.port.watch;
  window.port.watch = (listener) => {
    window.calls.push("watch");
    return watch(listener);
  };
}

afterEach(() => {
  vi.useRealTimers();
});

/** A keeper that follows a window without a saved frame, on fake timers. */
async function watching() {
  vi.useFakeTimers();
  const window = fakeWindow(null);
  const keeper = new WindowFrameKeeper(window.port);
  await keeper.prepare();
  return { window, keeper };
}

describe("window frame keeper", () => {
  it("restores the saved frame once, fitted to the monitor", async () => {
    const window = fakeWindow({ x: 900, y: 40, width: 2400, height: 700 });
    const keeper = new WindowFrameKeeper(window.port);
    await Promise.all([keeper.prepare(), keeper.prepare()]);
    expect(window.calls).toEqual(["size 1920x700", "position 0,40"]);
  });

  it("takes a frame and a monitor its caller has read instead of asking again, and follows changes only after restoring", async () => {
    const window = fakeWindow(null);
    window.port.loadFrame = () => Promise.reject(new Error("the settings were read again"));
    window.port.monitors = () => Promise.reject(new Error("the monitor was asked again"));
    recordWatching(window);
    const keeper = new WindowFrameKeeper(window.port);
    await keeper.prepare({ x: 900, y: 40, width: 2400, height: 700 }, only(monitor(1920, 1080)));
    await keeper.flush();
    expect(window.calls).toEqual(["size 1920x700", "position 0,40", "watch"]);
  });

  // While the page draws its first list, every answer of the shell waits for the drawing:
  // the window is shown once the calls that place it are sent, not answered.
  it("is ready for the window to show once the size and the position are sent, and follows changes once they are answered", async () => {
    const window = fakeWindow(null);
    const answers: Array<() => void> = [];
    const answeredLater = (call: string) => () =>
      new Promise<void>((resolve) => {
        window.calls.push(call);
        answers.push(resolve);
      });
    window.port.setSize = answeredLater("size");
    window.port.setPosition = answeredLater("position");
    recordWatching(window);
    const keeper = new WindowFrameKeeper(window.port);
    await keeper.prepare({ x: 900, y: 40, width: 2400, height: 700 }, only(monitor(1920, 1080)));
    expect(window.calls).toEqual(["size", "position"]);
    answers.forEach((answer) => answer());
    await keeper.flush();
    expect(window.calls).toEqual(["size", "position", "watch"]);
  });

  it("restores a frame on the monitor it was saved on, not the one the hidden window is on", async () => {
    const left = monitor(1920, 1080);
    const right = monitor(1920, 1080, 1, 1920, 0);
    const window = fakeWindow({ x: 2100, y: 200, width: 1200, height: 700 });
    window.port.monitors = async () => ({ current: left, all: [left, right] });
    await new WindowFrameKeeper(window.port).prepare();
    expect(window.calls).toEqual(["size 1200x700", "position 2100,200"]);
  });

  it("leaves a window without a saved frame as it is", async () => {
    const window = fakeWindow(null);
    await new WindowFrameKeeper(window.port).prepare();
    expect(window.calls).toEqual([]);
  });

  it("saves once the moves have settled, one save for a burst", async () => {
    const { window, keeper } = await watching();
    window.move();
    await vi.advanceTimersByTimeAsync(100);
    window.move();
    await vi.advanceTimersByTimeAsync(100);
    expect(window.saves).toEqual([]);
    await vi.advanceTimersByTimeAsync(50);
    await keeper.flush();
    expect(window.saves).toEqual([{ x: 5, y: 6, width: 1300, height: 800 }]);
  });

  it("writes a pending change at once on flush, and a failed save does not stop later ones", async () => {
    const { window, keeper } = await watching();
    window.failNextSave();
    window.move();
    await keeper.flush();
    expect(window.saves).toEqual([]);
    window.state.position = { x: 40, y: 50 };
    window.move();
    await keeper.flush();
    expect(window.saves).toEqual([{ x: 40, y: 50, width: 1300, height: 800 }]);
  });

  it("saves nothing when the window reports no usable scale", async () => {
    const { window, keeper } = await watching();
    window.state.scale = 0;
    window.move();
    await keeper.flush();
    expect(window.saves).toEqual([]);
  });
});

describe("the main window", () => {
  const library = useLibrary();

  it("opens with its saved frame and, when closed, saves where it is and only hides", async () => {
    const { host } = library();
    // The fake monitor's work area is 960 by 524 points from y = 32, at a scale of 2.
    await saveSettings({ mainWindowFrame: { x: 100, y: 80, width: 1000, height: 700 } });
    const main = host.windows.get("main")!;
    main.visible = true;
    host.commands.set("window.innerSize", () => main.size ?? { width: 0, height: 0 });
    const listened: string[] = [];
    const listen = host.commands.get("event.listen")!;
    host.commands.set("event.listen", (call) => {
      listened.push(String(call.args.event));
      return listen(call);
    });
    await prepareMainWindowFrame();
    await vi.waitFor(() => expect(listened).toContain("window:main:moved"));
    expect(main.size).toEqual({ width: 1920, height: 1200 });
    expect(main.position).toEqual({ x: 0, y: 32 });

    main.position = { x: 300, y: 200 };
    host.send(null, "window:main:moved", { x: 300, y: 200 });
    host.send(null, "window:main:close-requested", null);
    await vi.waitFor(() => expect(main.visible).toBe(false));
    expect((await loadSettings()).mainWindowFrame).toEqual({ x: 300, y: 200, width: 960, height: 600 });
  });
});
