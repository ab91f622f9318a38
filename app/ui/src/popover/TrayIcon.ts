// The application's icon in the desktop's tray: it shows the recording state and its
// tooltip the warnings; a click toggles the popover under it.
import { listen, type Unlisten } from "../host/events";
import { newTrayIcon, setTrayIcon, setTrayIconAsTemplate, setTrayTooltip, type TrayClick } from "../host/tray";
import type { IconRect } from "../recording/WindowLayout";
import { trayImages, type TrayState } from "./TrayImages";

export const TRAY_ID = "tolvek-tray";
export const TRAY_CLICK_EVENT = "tolvek:tray-click";

export interface TrayIconUpdate {
  state: TrayState;
  title?: string;
  elapsedS: number;
  graceRemainingS?: number;
  trackWarnings: readonly string[];
  permissionWarning?: string;
}

export interface TrayOps {
  create(id: string, icon: readonly number[], tooltip: string, event: string): Promise<unknown>;
  setIcon(id: string, icon: readonly number[]): Promise<void>;
  setTemplate(id: string, asTemplate: boolean): Promise<void>;
  setTooltip(id: string, tooltip: string): Promise<void>;
  onClick(event: string, handler: (click: TrayClick) => void): Promise<Unlisten>;
}

export const hostTrayOps: TrayOps = {
  create: newTrayIcon,
  setIcon: setTrayIcon,
  setTemplate: setTrayIconAsTemplate,
  setTooltip: setTrayTooltip,
  onClick: (event, handler) => listen<TrayClick>(event, (delivery) => handler(delivery.payload)),
};

const decoded = new Map<TrayState, number[]>();

/** The PNG bytes of a state's picture, decoded from its data URL once. */
export function trayImageBytes(state: TrayState): number[] {
  let bytes = decoded.get(state);
  if (bytes === undefined) {
    const base64 = trayImages[state].slice(trayImages[state].indexOf(",") + 1);
    bytes = [...Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))];
    decoded.set(state, bytes);
  }
  return bytes;
}

export function trayTooltip(update: Pick<TrayIconUpdate, "trackWarnings" | "permissionWarning">): string {
  return ["Tolvek", ...(update.permissionWarning ? [update.permissionWarning] : []), ...update.trackWarnings].join("\n");
}

/** Only a released left or right button opens or closes the popover. */
export const isToggleClick = (click: Pick<TrayClick, "button" | "buttonState">): boolean =>
  click.buttonState === "Up" && (click.button === "Left" || click.button === "Right");

const pad2 = (value: number) => String(value).padStart(2, "0");

/** The one-line recording status of the main window's sidebar. */
export function recordingStatusLine(state: TrayState, title: string | undefined, elapsedS: number, graceRemainingS?: number): string {
  if (state === "idle") return "Not recording";
  if (state === "processing") return "Processing…";
  const name = title || "Recording";
  if (graceRemainingS !== undefined) return `${name} · finishing in ${graceRemainingS} s`;
  const whole = Math.max(0, Math.floor(elapsedS));
  return `${name} · ${pad2(Math.floor(whole / 60))}:${pad2(whole % 60)}${state === "paused" ? " (paused)" : ""}`;
}

export interface TrayIcon {
  update(update: TrayIconUpdate): Promise<void>;
  dispose(): Promise<void>;
}

/** Creates the icon (idle picture, tooltip "Tolvek"); `onToggle` hears the clicks that toggle the popover. */
export async function createTrayIcon(onToggle: (rect: IconRect) => void, ops: TrayOps = hostTrayOps): Promise<TrayIcon> {
  const stopListening = await ops.onClick(TRAY_CLICK_EVENT, (click) => {
    if (click && isToggleClick(click)) onToggle(click.rect);
  });
  await ops.create(TRAY_ID, trayImageBytes("idle"), "Tolvek", TRAY_CLICK_EVENT);
  await ops.setTemplate(TRAY_ID, true).catch(() => undefined);
  let shownState: TrayState = "idle";
  let shownTooltip = "Tolvek";
  let queue: Promise<void> = Promise.resolve();
  const apply = async (update: TrayIconUpdate) => {
    if (update.state !== shownState) {
      await ops.setIcon(TRAY_ID, trayImageBytes(update.state));
      await ops.setTemplate(TRAY_ID, update.state !== "recording");
      shownState = update.state;
    }
    const tooltip = trayTooltip(update);
    if (tooltip !== shownTooltip) {
      await ops.setTooltip(TRAY_ID, tooltip);
      shownTooltip = tooltip;
    }
  };
  return {
    // One after another in call order; a failed update is dropped without holding up later ones.
    update(update) {
      queue = queue.then(() => apply(update)).catch(() => undefined);
      return queue;
    },
    dispose: () => stopListening(),
  };
}

/** The tray as the recording runtime's wiring asks for it. */
export const createTray = (handlers: { click(rect: IconRect): void }): Promise<TrayIcon> =>
  createTrayIcon((rect) => handlers.click(rect));
