import { currentWindowLabel, invoke } from "./invoke";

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
}

export function getCurrentWindow(): HostWindow {
  return new HostWindow(currentWindowLabel());
}

export function windowByLabel(label: string): HostWindow {
  return new HostWindow(label);
}
