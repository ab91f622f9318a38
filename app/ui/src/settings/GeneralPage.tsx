import { useState } from "react";
import { errorText } from "../shared/errors";
import { SegmentedControl } from "../ui/SegmentedControl";
import { ErrorText } from "../ui/ErrorText";
import type { Settings } from "./Settings";
import { disableLaunchAtLogin, enableLaunchAtLogin, isLaunchAtLoginOn, type LoginItemService } from "./LoginItem";
import { type PageProps, SwitchRow } from "./SettingsPageParts";
import { WIDGET_PROTECTION_UNAVAILABLE } from "../recording/WidgetProtection";
import { Button } from "../ui/Button";

export function GeneralPage({ controller, state, loginItems }: PageProps & { loginItems: LoginItemService }) {
  const { settings } = state;
  // Where the desktop has no capture protection the switch is off and says why.
  const protectionUnavailable = state.widgetProtection.available === false;
  const [loginError, setLoginError] = useState<string | null>(null);
  const toggleLaunch = async (on: boolean) => {
    setLoginError(null);
    try {
      await (on ? enableLaunchAtLogin(loginItems) : disableLaunchAtLogin(loginItems));
      await controller.update({ launchAtLogin: await isLaunchAtLoginOn(loginItems) });
    } catch (error) {
      const actual = await isLaunchAtLoginOn(loginItems).catch(() => null);
      if (actual !== null && actual !== controller.snapshot().settings.launchAtLogin) await controller.update({ launchAtLogin: actual });
      setLoginError(errorText(error));
    }
  };
  const themes: Array<[Settings["theme"], string]> = [
    ["system", "System"],
    ["light", "Light"],
    ["dark", "Dark"],
  ];
  return (
    <>
      <div className="settings-card" id="appearance">
        <h3 className="panel-card-heading">Appearance</h3>
        <p className="panel-muted">Follows your desktop unless you pick Light or Dark.</p>
        <div className="settings-tiles">
          {themes.map(([value, label]) => (
            <Button key={value} variant="bare" className={`settings-tile settings-tile-${value}`} aria-pressed={settings.theme === value} onClick={() => void controller.update({ theme: value })}>
              <span className="settings-tile-preview" aria-hidden="true" />
              {label}
            </Button>
          ))}
        </div>
      </div>
      <div className="settings-row">
        <span className="settings-row-text">
          <strong>Time format</strong>
          <span className="panel-muted">Start times in the list, the panel and the widget.</span>
        </span>
        <SegmentedControl
          ariaLabel="Time format"
          value={settings.timeFormat}
          onChange={(timeFormat) => void controller.update({ timeFormat })}
          options={[
            { value: "system", label: "System" },
            { value: "12h", label: "12-hour" },
            { value: "24h", label: "24-hour" },
          ]}
        />
      </div>
      <div className="settings-row" id="dock-mode">
        <span className="settings-row-text">
          <strong>Show in taskbar</strong>
        </span>
        <SegmentedControl
          ariaLabel="Show in taskbar"
          value={settings.dockMode}
          onChange={(dockMode) => void controller.update({ dockMode })}
          options={[
            { value: "dock", label: "Taskbar and panel" },
            { value: "menubar", label: "Panel only" },
          ]}
        />
      </div>
      <div className="settings-card">
        <SwitchRow
          id="widget-hide-from-capture"
          title="Hide widget from screen sharing"
          help={
            protectionUnavailable
              ? WIDGET_PROTECTION_UNAVAILABLE
              : "The widget stays visible to you but is left out of screen shares, recordings and screenshots."
          }
          checked={!protectionUnavailable && settings.widgetHideFromCapture}
          disabled={protectionUnavailable}
          onChange={(on) => void controller.setWidgetHideFromCapture(on)}
        />
        {state.widgetProtection.error && !protectionUnavailable && <ErrorText>{state.widgetProtection.error}</ErrorText>}
        <SwitchRow
          id="launch-at-login"
          title="Launch at login"
          help="Starts Tolvek in the panel when you log in, so auto-record is ready."
          checked={settings.launchAtLogin}
          onChange={(on) => void toggleLaunch(on)}
        />
        {loginError && <ErrorText>{loginError}</ErrorText>}
      </div>
    </>
  );
}
