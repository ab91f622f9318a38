import { HostError } from "./transport";
import { currentWindowLabel, invoke } from "./invoke";

export interface Point {
  x: number;
  y: number;
}

export interface Size {
  width: number;
  height: number;
}

/** A monitor in physical pixels; `workArea` leaves out panels and docks. */
export interface Monitor {
  name: string | null;
  position: Point;
  size: Size;
  workArea: { position: Point; size: Size };
  scaleFactor: number;
}

export type Units = "Logical" | "Physical";

/** Window operations by label; without a label they act on this page's own window. */
export class HostWindow {
  constructor(readonly label: string) {}

  show(): Promise<void> {
    return invoke("window.show", { label: this.label });
  }

  hide(): Promise<void> {
    return invoke("window.hide", { label: this.label });
  }

  setFocus(): Promise<void> {
    return invoke("window.setFocus", { label: this.label });
  }

  isVisible(): Promise<boolean> {
    return invoke("window.isVisible", { label: this.label });
  }

  unminimize(): Promise<void> {
    return invoke("window.unminimize", { label: this.label });
  }

  /** Sizes are logical unless said otherwise. */
  setSize(width: number, height: number, type: Units = "Logical"): Promise<void> {
    return invoke("window.setSize", { label: this.label, width, height, type });
  }

  /** Positions are physical unless said otherwise. */
  setPosition(x: number, y: number, type: Units = "Physical"): Promise<void> {
    return invoke("window.setPosition", { label: this.label, x, y, type });
  }

  outerPosition(): Promise<Point> {
    return invoke("window.outerPosition", { label: this.label });
  }

  outerSize(): Promise<Size> {
    return invoke("window.outerSize", { label: this.label });
  }

  scaleFactor(): Promise<number> {
    return invoke("window.scaleFactor", { label: this.label });
  }

  currentMonitor(): Promise<Monitor | null> {
    return invoke("window.currentMonitor", { label: this.label });
  }

  setVisibleOnAllWorkspaces(visible: boolean): Promise<void> {
    return invoke("window.setVisibleOnAllWorkspaces", { label: this.label, visible });
  }

  setContentProtected(value: boolean): Promise<void> {
    return invoke("window.setContentProtected", { label: this.label, protected: value });
  }
}

export function getCurrentWindow(): HostWindow {
  return new HostWindow(currentWindowLabel());
}

export function windowByLabel(label: string): HostWindow {
  return new HostWindow(label);
}

/** The window with this label, or null when the application has none. */
export async function findWindow(label: string): Promise<HostWindow | null> {
  const window = new HostWindow(label);
  try {
    await window.isVisible();
    return window;
  } catch (error) {
    if (error instanceof HostError && error.message.startsWith("window not found")) return null;
    throw error;
  }
}

export const primaryMonitor = (): Promise<Monitor | null> => invoke("window.primaryMonitor");

export const availableMonitors = (): Promise<Monitor[]> => invoke("window.availableMonitors");

export const monitorFromPoint = (x: number, y: number): Promise<Monitor | null> =>
  invoke("window.monitorFromPoint", { x, y });
