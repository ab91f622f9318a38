import { invoke } from "./invoke";

/** A click on a tray icon: buttons "Left", "Right", "Middle"; states "Down", "Up"; physical pixels. */
export interface TrayClick {
  id: string;
  button: string;
  buttonState: string;
  position: { x: number; y: number };
  rect: { position: { x: number; y: number }; size: { width: number; height: number } };
}

/** Makes a tray icon from PNG bytes; its clicks arrive in this window as `event`. */
export const newTrayIcon = (id: string, icon: readonly number[], tooltip: string, event: string): Promise<string> =>
  invoke("tray.new", { id, icon: [...icon], tooltip, event });

export const setTrayIcon = (id: string, icon: readonly number[]): Promise<void> => invoke("tray.setIcon", { id, icon: [...icon] });

export const setTrayIconAsTemplate = (id: string, asTemplate: boolean): Promise<void> =>
  invoke("tray.setIconAsTemplate", { id, asTemplate });

export const setTrayTooltip = (id: string, tooltip: string): Promise<void> => invoke("tray.setTooltip", { id, tooltip });

export const removeTrayIcon = (id: string): Promise<void> => invoke("tray.remove", { id });
