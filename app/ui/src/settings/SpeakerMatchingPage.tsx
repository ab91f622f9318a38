import { NumberStepper } from "../ui/NumberStepper";
import { useTypedField } from "./useTypedField";
import { ThresholdSlider } from "./ThresholdSlider";
import { typedNumber } from "./SettingsInput";
import { type PageProps, SettingSwitch } from "./SettingsPageParts";

export function SpeakerMatchingPage({ controller, state }: PageProps) {
  const { settings } = state;
  const auto = Math.round(settings.speakerMatchAuto * 100);
  const review = Math.min(auto, Math.round(settings.speakerMatchReview * 100));
  const [autoText, setAutoText] = useTypedField(String(auto));
  const [reviewText, setReviewText] = useTypedField(String(review));
  const [meetings, setMeetings] = useTypedField(String(settings.speakerMatchMinMeetings));
  const [voiceprints, setVoiceprints] = useTypedField(String(settings.speakerMatchMinVoiceprints));
  const clamp = (v: number, low: number, high: number) => Math.min(high, Math.max(low, v));
  return (
    <div id="settings-speaker-matching" className="settings-stack">
      <SettingSwitch {...{ controller, state }}
        id="speaker-auto"
        title="Assign speakers automatically"
        help="When on, a known speaker is assigned by itself once the match is strong enough. When off, Tolvek only suggests and you confirm." field="speakerMatchAutoEnabled" />
      <div className="settings-card" aria-label="Speaker match thresholds">
        <ThresholdSlider auto={auto} review={review} onSave={(patch) => void controller.update(patch)} />
        <div className="settings-row">
          <span className="settings-row-text">
            <strong>Auto-match score</strong>
            <span className="panel-muted">A speaker is assigned automatically when the best match scores at least this. Scores compare voiceprints, from 0 to 100%.</span>
          </span>
          <NumberStepper inputId="auto-score" label="Auto-match score" value={autoText} min={70} max={100} step={1} unit="%" onChange={(text) => {
            setAutoText(text);
            const v = typedNumber(text);
            if (v === undefined) return;
            const next = clamp(Math.round(v), 70, 100) / 100;
            void controller.update({ speakerMatchAuto: next, speakerMatchReview: Math.min(settings.speakerMatchReview, next) });
          }} />
        </div>
        <div className="settings-row">
          <span className="settings-row-text">
            <strong>Review score</strong>
            <span className="panel-muted">Below the auto-match score but at least this, the speaker is suggested for you to accept.</span>
          </span>
          <NumberStepper inputId="review-score" label="Review score" value={reviewText} min={0} max={auto} step={1} unit="%" onChange={(text) => {
            setReviewText(text);
            const v = typedNumber(text);
            if (v !== undefined) void controller.update({ speakerMatchReview: clamp(Math.round(v), 0, auto) / 100 });
          }} />
        </div>
      </div>
      <div className="settings-card">
        <h3 className="panel-card-heading">Trusted voiceprint requirements</h3>
        <div className="settings-row">
          <span className="settings-row-text">
            <label htmlFor="min-meetings"><strong>Minimum trusted meetings</strong></label>
            <span className="panel-muted">A speaker is only assigned automatically after you have confirmed them in this many meetings.</span>
          </span>
          <NumberStepper inputId="min-meetings" label="Minimum trusted meetings" value={meetings} min={1} step={1} onChange={(text) => {
            setMeetings(text);
            const v = typedNumber(text);
            if (v !== undefined) void controller.update({ speakerMatchMinMeetings: Math.max(1, Math.round(v)) });
          }} />
        </div>
        <div className="settings-row">
          <span className="settings-row-text">
            <label htmlFor="min-voiceprints"><strong>Minimum trusted voiceprints</strong></label>
            <span className="panel-muted">A speaker is only assigned automatically once this many confirmed voiceprints back the match.</span>
          </span>
          <NumberStepper inputId="min-voiceprints" label="Minimum trusted voiceprints" value={voiceprints} min={1} step={1} onChange={(text) => {
            setVoiceprints(text);
            const v = typedNumber(text);
            if (v !== undefined) void controller.update({ speakerMatchMinVoiceprints: Math.max(1, Math.round(v)) });
          }} />
        </div>
      </div>
    </div>
  );
}
