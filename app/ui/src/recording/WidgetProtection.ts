// The widget's protection from screen capture, kept in step with its setting. A window
// that refuses the change has the setting written back to what it really is, so the
// settings page never claims a protection the widget lacks.
import { emit } from "../host/events";
import { hostInfo } from "../host/hostInfo";
import { findWindow } from "../host/window";
import type { Settings } from "../settings/Settings";
import { loadSettings, saveSettings } from "../settings/SettingsStore";
import { oneAtATime } from "./OneAtATime";

/** Why the switch is off and cannot be turned on where the desktop lacks the protection. */
export const WIDGET_PROTECTION_UNAVAILABLE =
  "Not available on this desktop: it cannot keep a window out of screen sharing, so the widget shows in shares, recordings and screenshots.";

/** Whether the desktop can keep a window out of screen captures (X11 cannot). */
export async function captureProtectionAvailable(): Promise<boolean> {
  return (await hostInfo()).contentProtection === true;
}

/** Sets the widget window's protection; rejects with the shell's reason. */
export async function protectWidget(on: boolean): Promise<void> {
  const widget = await findWindow("widget");
  if (widget === null) throw new Error("the widget window is not there");
  await widget.setContentProtected(on);
}

export class WidgetProtection {
  /** What the window has, once known. */
  private protection: boolean | null = null;
  private readonly ops = oneAtATime();

  /** Keeps the widget's capture protection in step with the setting, writing the setting back when it cannot be. */
  apply(value?: boolean): Promise<void> {
    return this.ops(async () => {
      let wanted = value;
      if (wanted === undefined) {
        try {
          wanted = (await loadSettings()).widgetHideFromCapture;
        } catch {
          console.info("[widget] content protection setting could not be reconciled");
          return;
        }
      }
      if (wanted === this.protection) return;
      const widget = await findWindow("widget");
      if (widget === null) {
        console.info("[widget] window unavailable; content protection was not applied");
        return;
      }
      try {
        await widget.setContentProtected(wanted);
        this.protection = wanted;
      } catch {
        if (this.protection === null) {
          console.info("[widget] content protection could not be applied");
          this.protection = !wanted;
        } else {
          console.info("[widget] content protection change was rejected");
        }
        const applied = this.protection;
        await saveSettings({ widgetHideFromCapture: applied } as Partial<Settings>);
        await emit("tolvek:settings-updated", { widgetHideFromCapture: applied });
      }
    });
  }
}
