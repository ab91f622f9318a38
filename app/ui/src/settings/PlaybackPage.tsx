import { NumberStepper } from "../ui/NumberStepper";
import { useTypedField } from "./useTypedField";
import { isValidPlaybackSpeed, stepPlaybackSpeed } from "./PlaybackSpeed";
import { type PageProps, SettingSwitch } from "./SettingsPageParts";

export function PlaybackPage({ controller, state }: PageProps) {
  const { settings } = state;
  const [text, setText] = useTypedField(settings.playbackSpeed.toFixed(1));
  const commit = (speed: number) => {
    setText(speed.toFixed(1));
    void controller.updateOrThrow({ playbackSpeed: speed }).catch(() => controller.refreshSettings().catch(() => undefined));
  };
  return (
    <div id="playback" className="settings-stack">
      <SettingSwitch {...{ controller, state }}
        id="playback-mic-gate"
        title="Silence my mic between my own words during playback"
        help="Playback keeps your microphone quiet outside padded speech windows." field="playbackMicGate" />
      <div
        className="settings-row"
        onBlur={(event) => {
          if (event.currentTarget.contains(event.relatedTarget as Node | null)) return;
          const value = Number(text);
          if (isValidPlaybackSpeed(value) && value !== settings.playbackSpeed) commit(value);
          else setText(settings.playbackSpeed.toFixed(1));
        }}
      >
        <strong>Default playback speed</strong>
        <NumberStepper
          inputId="playback-speed"
          label="Default playback speed"
          value={text}
          min={0.5}
          max={3}
          step={0.1}
          unit="×"
          onChange={setText}
          onStep={(direction) => commit(stepPlaybackSpeed(settings.playbackSpeed, direction))}
        />
      </div>
      <fieldset className="settings-fieldset">
        <legend>Skip interval (seconds)</legend>
        {(["Back", "Forward"] as const).map((which) => {
          const key = which === "Back" ? "playbackSkipBackS" : "playbackSkipForwardS";
          return (
            <label key={which} className="settings-select">
              {which}
              <select value={settings[key]} onChange={(event) => void controller.update({ [key]: Number(event.target.value) })}>
                {[5, 10, 15, 30].map((seconds) => (
                  <option key={seconds} value={seconds}>
                    {seconds}
                  </option>
                ))}
              </select>
            </label>
          );
        })}
      </fieldset>
    </div>
  );
}
