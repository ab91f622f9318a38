import { useEffect, useState } from "react";
import { errorText } from "../shared/errors";
import { SegmentedControl } from "../ui/SegmentedControl";
import { NumberStepper } from "../ui/NumberStepper";
import { Switch } from "../ui/Switch";
import { ErrorText } from "../ui/ErrorText";
import { formatClockTime } from "../ui/TimeFormat";
import type { Settings } from "./Settings";
import type { ControllerState, SettingsController } from "./SettingsController";
import { disableLaunchAtLogin, enableLaunchAtLogin, isLaunchAtLoginOn, type LoginItemService } from "./LoginItem";
import { minDurationFromText, retentionFromText, stopGraceFromText } from "./SettingsInput";
import { useTypedField } from "./useTypedField";

export interface PageProps {
  controller: SettingsController;
  state: ControllerState;
}

function SwitchRow({ id, title, help, checked, onChange }: { id: string; title: string; help?: string; checked: boolean; onChange(on: boolean): void }) {
  return (
    <div className="settings-row" id={id}>
      <span className="settings-row-text">
        <strong id={`${id}-title`}>{title}</strong>
        {help && (
          <span className="panel-muted" id={`${id}-help`}>
            {help}
          </span>
        )}
      </span>
      <Switch checked={checked} onChange={onChange} labelledBy={`${id}-title`} {...(help ? { describedBy: `${id}-help` } : {})} />
    </div>
  );
}

export { SwitchRow };

type BooleanSetting = { [K in keyof Settings]: Settings[K] extends boolean ? K : never }[keyof Settings];

/** A switch row that saves one boolean setting. */
export function SettingSwitch({ controller, state, field, ...row }: PageProps & { field: BooleanSetting; id: string; title: string; help?: string }) {
  return <SwitchRow {...row} checked={state.settings[field]} onChange={(on) => void controller.update({ [field]: on })} />;
}

export function GeneralPage({ controller, state, loginItems }: PageProps & { loginItems: LoginItemService }) {
  const { settings } = state;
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
            <button key={value} type="button" className={`settings-tile settings-tile-${value}`} aria-pressed={settings.theme === value} onClick={() => void controller.update({ theme: value })}>
              <span className="settings-tile-preview" aria-hidden="true" />
              {label}
            </button>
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
        <SettingSwitch {...{ controller, state }}
          id="widget-hide-from-capture"
          title="Hide widget from screen sharing"
          help="The widget stays visible to you but is left out of screen shares, recordings and screenshots." field="widgetHideFromCapture" />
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

export function AutomaticRecordingPage({ controller, state, resetOutputRouteAnswers }: PageProps & { resetOutputRouteAnswers(): Promise<boolean> }) {
  const { settings } = state;
  const [grace, setGrace, savingGrace] = useTypedField(String(settings.stopGraceS));
  const answers = Object.keys(settings.outputRouteAnswers).length;
  return (
    <>
      <SettingSwitch {...{ controller, state }} id="auto-recording" title="Record automatically when an app opens the microphone" field="autoRecord" />
      <SettingSwitch {...{ controller, state }}
        id="consent-reminder"
        title="Remind me to announce recording"
        help="Shows a reminder when a recording starts, with an announcement you can copy." field="consentReminder" />
      <div className="settings-row" id="stop-grace">
        <span className="settings-row-text">
          <strong>Stop after the microphone is released for</strong>
          <span className="panel-muted">Wait briefly for another eligible app before ending automatic recording.</span>
        </span>
        <NumberStepper
          inputId="stop-grace-input"
          label="Stop after the microphone is released for"
          value={grace}
          min={0}
          max={120}
          step={5}
          unit="seconds"
          onChange={(text) => {
            setGrace(text);
            const value = stopGraceFromText(text);
            if (value === undefined) return;
            savingGrace(String(value));
            void controller.update({ stopGraceS: value });
          }}
        />
      </div>
      <div className="settings-card">
        <h3 className="panel-card-heading">Audio output answers</h3>
        <p className="panel-muted">
          Tolvek remembers whether each output uses headphones or speakers. {answers} saved {answers === 1 ? "device" : "devices"}
        </p>
        <button
          type="button"
          className="panel-button"
          disabled={answers === 0}
          onClick={() =>
            void resetOutputRouteAnswers().then((reset) => (reset ? controller.refreshSettings() : controller.update({ outputRouteAnswers: {} }))).catch(() => undefined)
          }
        >
          Reset audio route answers
        </button>
      </div>
    </>
  );
}

function lastSeenText(stored: string, format: Settings["timeFormat"]): string {
  return ` · last seen ${stored.slice(0, 10)} ${formatClockTime(stored, format)}`;
}

export function ExcludedAppsPage({ controller, state }: PageProps) {
  const rows = controller.excludedAppRows;
  const excluded = new Set(state.settings.excludedBundleIds);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!open) return;
    const close = (event: MouseEvent) => {
      if (!(event.target instanceof Element) || !event.target.closest(".settings-dropdown")) setOpen(false);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [open]);
  if (rows.length === 0) return <p className="panel-muted">Nothing yet. Apps appear here the first time they open the microphone.</p>;
  const ticked = rows.filter((row) => excluded.has(row.bundleId));
  const label = ticked.length === 0 ? "Choose apps" : `${ticked[0].name}${ticked.length > 1 ? `, +${ticked.length - 1}` : ""}`;
  return (
    <div id="settings-microphone-exclusions" className="settings-dropdown">
      <button type="button" className="panel-button settings-dropdown-button" aria-expanded={open} onClick={() => setOpen((was) => !was)}>
        {label} ▾
      </button>
      {open && (
        <div
          className="settings-dropdown-list"
          role="listbox"
          aria-multiselectable="true"
          aria-label="Excluded applications"
          onKeyDown={(event) => {
            if (event.key === "Escape") {
              event.stopPropagation();
              setOpen(false);
              (event.currentTarget.previousElementSibling as HTMLElement | null)?.focus();
            }
          }}
        >
          {rows.map((row) => (
            <label key={row.bundleId} className="settings-dropdown-option">
              <input type="checkbox" checked={excluded.has(row.bundleId)} onChange={(event) => void controller.toggleExcluded(row.bundleId, event.target.checked)} />
              <span>{row.name}</span>
              {row.isDefault && <span className="panel-muted">default</span>}
              <span className="panel-muted">
                {row.bundleId}
                {row.lastSeen ? lastSeenText(row.lastSeen, state.settings.timeFormat) : ""}
              </span>
            </label>
          ))}
        </div>
      )}
      <p className="panel-muted">Changes apply to the next recording.</p>
    </div>
  );
}

export function LimitsPage({ controller, state }: PageProps) {
  const { settings } = state;
  const [minimum, setMinimum, savingMinimum] = useTypedField(String(settings.minDurationS));
  const [retention, setRetention] = useTypedField(settings.retentionDays === null ? "" : String(settings.retentionDays));
  return (
    <div id="settings-recording-limits" className="settings-stack">
      <div className="settings-row">
        <span className="settings-row-text">
          <strong>Discard recordings under</strong>
          <span className="panel-muted">Short recordings are discarded before they are added to your notes.</span>
        </span>
        <NumberStepper
          inputId="min-duration-input"
          label="Discard recordings under"
          value={minimum}
          min={0}
          step={30}
          unit="seconds"
          variant="limits"
          onChange={(text) => {
            setMinimum(text);
            const value = minDurationFromText(text);
            if (value === undefined) return;
            savingMinimum(String(value));
            void controller.update({ minDurationS: value });
          }}
        />
      </div>
      <div className="settings-row">
        <span className="settings-row-text">
          <strong>Keep audio for</strong>
          <span className="panel-muted">Audio older than this is deleted while Tolvek is idle. Transcripts and notes stay.</span>
        </span>
        <NumberStepper
          inputId="retention-input"
          label="Keep audio for"
          value={retention}
          min={0}
          step={1}
          unit="days"
          placeholder="forever"
          variant="limits"
          onChange={(text) => {
            const result = retentionFromText(text);
            setRetention(result.save && result.clearField ? "" : text);
            if (result.save) void controller.update({ retentionDays: result.retentionDays });
          }}
        />
      </div>
    </div>
  );
}
