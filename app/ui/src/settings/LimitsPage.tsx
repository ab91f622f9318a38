import { NumberStepper } from "../ui/NumberStepper";
import { minDurationFromText, retentionFromText } from "./SettingsInput";
import { useTypedField } from "./useTypedField";
import type { PageProps } from "./SettingsPageParts";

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
          // An empty field reads "forever": a unit after it would make "forever days".
          unit={retention.trim() === "" ? undefined : "days"}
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
