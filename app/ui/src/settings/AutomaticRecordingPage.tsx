import { NumberStepper } from "../ui/NumberStepper";
import { stopGraceFromText } from "./SettingsInput";
import { useTypedField } from "./useTypedField";
import { type PageProps, SettingSwitch } from "./SettingsPageParts";
import { Button } from "../ui/Button";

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
        <Button
          variant="framed"
          className="panel-button"
          disabled={answers === 0}
          onClick={() =>
            void resetOutputRouteAnswers().then((reset) => (reset ? controller.refreshSettings() : controller.update({ outputRouteAnswers: {} }))).catch(() => undefined)
          }
        >
          Reset audio route answers
        </Button>
      </div>
    </>
  );
}
