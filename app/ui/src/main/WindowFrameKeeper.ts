// The main window opens where the user left it: its frame is saved shortly after each move
// or resize and restored, fitted to the monitor it lands on, before the window is first shown.
import { listen } from "../host/events";
import { invoke } from "../host/invoke";
import { availableMonitors, monitorFromPoint, primaryMonitor, windowByLabel, type Monitor, type Point, type Size } from "../host/window";
import { monitorHolding } from "../recording/WindowLayout";
import { loadSettings, saveSettings } from "../settings/SettingsStore";

export interface WindowFrame {
  /** Outer position in physical pixels. */
  x: number;
  y: number;
  /** Inner size in logical points. */
  width: number;
  height: number;
}

export const MIN_WIDTH = 960;
export const MIN_HEIGHT = 600;
export const SAVE_DELAY_MS = 150;

/** The monitor the window is on (else the primary one), and every monitor. */
export interface PlacementMonitors {
  current: Monitor | null;
  all: readonly Monitor[];
}

/** What the keeper needs of the window and of the settings. */
export interface FramePort {
  loadFrame(): Promise<WindowFrame | null>;
  saveFrame(frame: WindowFrame): Promise<void>;
  monitors(): Promise<PlacementMonitors>;
  setSize(width: number, height: number): Promise<void>;
  setPosition(x: number, y: number): Promise<void>;
  outerPosition(): Promise<Point>;
  innerSize(): Promise<Size>;
  scaleFactor(): Promise<number>;
  /** Calls back on every move and resize; resolves to the remover. */
  watch(changed: () => void): Promise<() => void>;
}

const usableScale = (scale: number) => (Number.isFinite(scale) && scale > 0 ? scale : 1);

/** The saved frame fitted into the monitor's work area, never below the minimum size. */
export function fitFrame(saved: WindowFrame, monitor: Monitor): WindowFrame {
  const scale = usableScale(monitor.scaleFactor);
  const area = monitor.workArea;
  const areaWidth = area.size.width / scale;
  const areaHeight = area.size.height / scale;
  const width = Math.max(MIN_WIDTH, Math.min(saved.width, areaWidth || saved.width));
  const height = Math.max(MIN_HEIGHT, Math.min(saved.height, areaHeight || saved.height));
  const clamp = (value: number, low: number, high: number) => Math.min(Math.max(value, low), Math.max(low, high));
  return {
    width,
    height,
    x: clamp(saved.x, area.position.x, area.position.x + area.size.width - width * scale),
    y: clamp(saved.y, area.position.y, area.position.y + area.size.height - height * scale),
  };
}

/**
 * The monitor a saved frame is restored on: the one holding most of it, so the window opens
 * on the monitor it was left on; the window's own monitor when the frame is on none (that
 * monitor is gone).
 */
export function monitorForFrame(saved: WindowFrame, monitors: PlacementMonitors): Monitor | null {
  return monitorHolding({ x: saved.x, y: saved.y }, { width: saved.width, height: saved.height }, monitors.all) ?? monitors.current;
}

/** The window's frame as stored, or null when it cannot be read sensibly. */
export function readFrame(position: Point, inner: Size, scale: number): WindowFrame | null {
  const values = [position.x, position.y, inner.width, inner.height, scale];
  if (!values.every(Number.isFinite) || scale <= 0) return null;
  return {
    x: Math.round(position.x),
    y: Math.round(position.y),
    width: Math.max(MIN_WIDTH, Math.round(inner.width / scale)),
    height: Math.max(MIN_HEIGHT, Math.round(inner.height / scale)),
  };
}

export class WindowFrameKeeper {
  private prepared: Promise<void> | null = null;
  private followed: Promise<void> = Promise.resolve();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private queue: Promise<void> = Promise.resolve();
  private unwatch: (() => void) | null = null;
  private disposed = false;

  constructor(private readonly port: FramePort) {}

  /**
   * Restores the saved frame (once) and starts following moves and resizes. A frame and a
   * monitor the caller has already read (`undefined`: not read) save asking for them again.
   */
  prepare(saved?: WindowFrame | null, monitors?: PlacementMonitors | null): Promise<void> {
    this.prepared ??= this.restore(saved, monitors);
    return this.prepared;
  }

  // The window is not shown before this ends, so it waits on no answer it can do without:
  // it ends once the size and the position are sent (the shell takes a window's calls in
  // order, so a show sent after them finds the window in its place). While the page draws
  // its first list, each answer waits for the drawing. Moves and resizes are followed only
  // once both are answered, so restoring is not taken for a change to save.
  private async restore(known: WindowFrame | null | undefined, knownMonitors: PlacementMonitors | null | undefined): Promise<void> {
    let placing: Promise<unknown> = Promise.resolve();
    try {
      const [saved, monitors] = await Promise.all([
        known === undefined ? this.port.loadFrame() : known,
        knownMonitors === undefined ? this.port.monitors().catch(() => null) : knownMonitors,
      ]);
      const monitor = saved && monitors ? monitorForFrame(saved, monitors) : null;
      if (saved && monitor) {
        const fitted = fitFrame(saved, monitor);
        placing = Promise.all([this.port.setSize(fitted.width, fitted.height), this.port.setPosition(fitted.x, fitted.y)]);
      }
    } finally {
      // A window whose changes cannot be followed only opens elsewhere next time.
      this.followed = placing
        .catch(() => undefined)
        .then(() => this.follow())
        .catch(() => undefined);
    }
  }

  private async follow(): Promise<void> {
    const unwatch = await this.port.watch(() => this.changed());
    if (this.disposed) unwatch();
    else this.unwatch = unwatch;
  }

  private changed(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.enqueueSave();
    }, SAVE_DELAY_MS);
  }

  /** Saves run one after another; a failed one is forgotten. */
  private enqueueSave(): void {
    this.queue = this.queue.then(async () => {
      try {
        const [position, inner, scale] = await Promise.all([this.port.outerPosition(), this.port.innerSize(), this.port.scaleFactor()]);
        const frame = readFrame(position, inner, scale);
        if (frame) await this.port.saveFrame(frame);
      } catch {
        // A frame that could not be saved is only a window opening elsewhere next time.
      }
    });
  }

  /** Saves a pending change at once and waits for every save in the queue. */
  async flush(): Promise<void> {
    await this.followed;
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
      this.enqueueSave();
    }
    await this.queue;
  }

  dispose(): void {
    this.disposed = true;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.unwatch?.();
    this.unwatch = null;
  }
}

/** The main window's frame through the shell's window commands and the settings store. */
export function mainWindowPort(label = "main"): FramePort {
  const window = windowByLabel(label);
  return {
    loadFrame: async () => (await loadSettings()).mainWindowFrame,
    saveFrame: (frame) => saveSettings({ mainWindowFrame: frame }),
    monitors: async () => {
      const currentOrPrimary = async () => {
        const current = await window.currentMonitor().catch(() => null);
        if (current) return current;
        const position = await window.outerPosition().catch(() => null);
        return (position ? await monitorFromPoint(position.x, position.y).catch(() => null) : null) ?? primaryMonitor();
      };
      const [current, all] = await Promise.all([currentOrPrimary(), availableMonitors().catch(() => [])]);
      return { current, all };
    },
    setSize: (width, height) => window.setSize(width, height, "Logical"),
    setPosition: (x, y) => window.setPosition(x, y, "Physical"),
    outerPosition: () => window.outerPosition(),
    innerSize: () => invoke<Size>("window.innerSize", { label }),
    scaleFactor: () => window.scaleFactor(),
    watch: async (changed) => {
      const stops = await Promise.all([listen(`window:${label}:moved`, changed), listen(`window:${label}:resized`, changed)]);
      return () => stops.forEach((stop) => void stop().catch(() => undefined));
    },
  };
}

let mainKeeper: WindowFrameKeeper | null = null;

/** The monitors the main window may be placed on, asked before it is placed (null: unknown). */
export const mainWindowMonitors = (): Promise<PlacementMonitors | null> => mainWindowPort().monitors().catch(() => null);

/**
 * Before the main window is first shown: its saved frame (`saved` when the caller has read
 * the settings already, `monitor` when it has asked for it), and from then on a close that
 * saves the frame and only hides the window, so recording goes on behind it.
 */
export function prepareMainWindowFrame(saved?: WindowFrame | null, monitors?: PlacementMonitors | null): Promise<void> {
  if (mainKeeper === null) {
    const keeper = new WindowFrameKeeper(mainWindowPort());
    mainKeeper = keeper;
    void listen("window:main:close-requested", () => {
      void keeper
        .flush()
        .catch(() => undefined)
        .then(() => windowByLabel("main").hide())
        .catch(() => undefined);
    }).catch(() => undefined);
  }
  return mainKeeper.prepare(saved, monitors);
}
