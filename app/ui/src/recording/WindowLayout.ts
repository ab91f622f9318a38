// Sizes and places of the tray popover and the recording widget, and the texts both show.
import type { AudioDevice, MicMuteState, PermissionPair } from "../engine/EngineValues";
import type { Monitor, Point, Size } from "../host/window";
import type { OutputRouteNotice } from "./OutputRoute";

export const POPOVER_WIDTH = 330;
export const WIDGET_WIDTH = 262;
export const WIDGET_COMPACT_HEIGHT = 40;
export const WIDGET_NOTICE_HEIGHT = 145;

const reasonHeights: Record<string, number> = { not_exposed: 34, not_settable: 34, no_input: 20, control_unavailable: 20 };

/** The expanded widget: the base plus what it has to show. */
export function widgetExpandedSize(input: {
  muteReason?: string;
  notice: OutputRouteNotice | null;
  inputWarning: boolean;
  trackWarnings: number;
}): Size {
  const reason = input.muteReason !== undefined ? (reasonHeights[input.muteReason] ?? 0) : 0;
  const notice = input.notice === null ? 0 : input.notice.kind === "question" ? 134 : 79;
  const warning = input.inputWarning ? 118 : 0;
  const count = (input.notice !== null ? 1 : 0) + (input.inputWarning ? 1 : 0) + input.trackWarnings;
  const overlap =
    input.notice?.kind === "question" && input.inputWarning ? 26 + 41 * input.trackWarnings : 36 * Math.max(0, count - 1);
  return { width: WIDGET_WIDTH, height: 145 + reason + notice + warning + 64 * input.trackWarnings - overlap };
}

/** 20 px (scaled) from the work area's bottom-right corner, in physical pixels. */
export function widgetDefaultPosition(monitor: Pick<Monitor, "workArea" | "scaleFactor">, size: Size): Point {
  const { position, size: area } = monitor.workArea;
  const s = monitor.scaleFactor;
  const margin = 20 * s;
  return {
    x: Math.max(position.x, position.x + area.width - size.width * s - margin),
    y: Math.max(position.y, position.y + area.height - size.height * s - margin),
  };
}

export const popoverHeightLimit = (height: number, monitor: Pick<Monitor, "workArea" | "scaleFactor">): number =>
  Math.max(1, Math.min(height, monitor.workArea.size.height / monitor.scaleFactor - 12));

export interface IconRect {
  position: Point;
  size: Size;
}

/** Under the tray icon, centred on it, kept inside the work area (physical pixels). */
export function popoverPosition(icon: IconRect, monitor: Pick<Monitor, "workArea" | "scaleFactor">, size: Size): Point {
  const s = monitor.scaleFactor;
  const { position: area, size: areaSize } = monitor.workArea;
  const clamp = (v: number, low: number, high: number) => Math.min(Math.max(v, low), Math.max(low, high));
  const x = icon.position.x + icon.size.width / 2 - (size.width * s) / 2;
  const y = icon.position.y + icon.size.height + 6 * s;
  return {
    x: clamp(x, area.x, area.x + areaSize.width - size.width * s),
    y: clamp(y, area.y, area.y + areaSize.height - size.height * s),
  };
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const rectsOverlap = (a: Rect, b: Rect): boolean =>
  a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

const scaleOf = (monitor: Pick<Monitor, "scaleFactor">) =>
  Number.isFinite(monitor.scaleFactor) && monitor.scaleFactor > 0 ? monitor.scaleFactor : 1;

/**
 * Of `monitors`, the one that holds most of a window of `size` (logical) at `position`
 * (physical); null when none holds any of it.
 */
export function monitorHolding(position: Point, size: Size, monitors: readonly Monitor[]): Monitor | null {
  let holding: Monitor | null = null;
  let mostHeld = 0;
  for (const monitor of monitors) {
    const s = scaleOf(monitor);
    const width = Math.min(position.x + size.width * s, monitor.position.x + monitor.size.width) - Math.max(position.x, monitor.position.x);
    const height = Math.min(position.y + size.height * s, monitor.position.y + monitor.size.height) - Math.max(position.y, monitor.position.y);
    const held = width > 0 && height > 0 ? width * height : 0;
    if (held > mostHeld) {
      holding = monitor;
      mostHeld = held;
    }
  }
  return holding;
}

/**
 * A window of `size` (logical) placed at `position` (physical), moved as little as keeps it
 * whole inside the work area of the monitor that holds most of it, so a place saved on
 * another layout, scale or size is never off the screen or under a panel; undefined when no
 * monitor holds any of it (its monitor is gone).
 */
export function keptOnMonitor(position: Point, size: Size, monitors: readonly Monitor[]): Point | undefined {
  const holding = monitorHolding(position, size, monitors);
  if (holding === null) return undefined;
  const s = scaleOf(holding);
  const { position: area, size: areaSize } = holding.workArea;
  // A window larger than the work area keeps its top-left corner inside it.
  const clamp = (v: number, low: number, high: number) => Math.max(low, Math.min(v, high));
  return {
    x: clamp(position.x, area.x, area.x + areaSize.width - size.width * s),
    y: clamp(position.y, area.y, area.y + areaSize.height - size.height * s),
  };
}

/** The widget moved below the prompt when they overlap; undefined when they do not. */
export function belowPrompt(widget: Rect, prompt: Rect, monitor: Pick<Monitor, "workArea" | "scaleFactor">): Point | undefined {
  if (!rectsOverlap(widget, prompt)) return undefined;
  const area = monitor.workArea;
  return {
    x: widget.x,
    y: Math.min(prompt.y + prompt.height + 8 * monitor.scaleFactor, area.position.y + area.size.height - widget.height),
  };
}

/** The input the microphone control follows when the recorder reports none. */
export function nextInputUid(preferredInputUids: readonly string[], devices: readonly AudioDevice[]): string | undefined {
  const inputs = devices.filter((device) => device.inputChannels > 0);
  return (
    preferredInputUids.find((uid) => inputs.some((device) => device.uid === uid)) ??
    inputs.find((device) => device.isDefaultInput)?.uid ??
    inputs[0]?.uid
  );
}

export function permissionWarningText(permissions: PermissionPair | null | undefined): string | undefined {
  if (!permissions) return undefined;
  const missing = [
    ...(permissions.microphone !== "granted" ? ["Microphone"] : []),
    ...(permissions.systemAudio !== "granted" ? ["System audio"] : []),
  ];
  return missing.length === 0 ? undefined : `${missing.join(" and ")} permission is not granted`;
}

export const isBluetoothTransport = (transport: string | undefined): boolean =>
  (transport ?? "").toLowerCase().startsWith("bluetooth");

export const bluetoothInputWarning = (name: string): string =>
  `Recording from ${name} over Bluetooth. ` +
  "Your microphone is limited to call quality while the headset mic is in use, for everyone on the call." +
  " A wired or USB microphone will transcribe better.";

export const muteReasonOf = (state: MicMuteState): string | undefined => (state.canSet ? undefined : state.reason);
