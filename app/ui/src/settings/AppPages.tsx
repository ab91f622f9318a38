import { useEffect, useState } from "react";
import { errorText } from "../shared/errors";
import { openDirectoryDialog } from "./FolderPicker";
import { writeSpeakerMatchingReport } from "../speakers/SpeakerMatchingReport";
import { probeFolderAccess } from "../ui/FolderAccess";
import { NumberStepper } from "../ui/NumberStepper";
import { ErrorText } from "../ui/ErrorText";
import { DiagnosticsSettingsRows } from "../diagnostics/DiagnosticsSettingsRows";
import { Button } from "../ui/Button";
import { SettingsCard } from "../ui/SettingsCard";
import { SettingsRow } from "../ui/SettingsRow";
import type { InteractionLog } from "../diagnostics/InteractionLog";
import { ReportProblemCard } from "../reports/ReportProblemCard";
import type { ProblemReportServices } from "../reports/ProblemReportForm";
import type { UpdateController } from "../updates/UpdateController";
import { UpdatesCard } from "../updates/UpdatesCard";
import { copyToClipboard } from "../shared/windowPage";
import { isValidPlaybackSpeed, stepPlaybackSpeed } from "./PlaybackSpeed";
import { SettingSwitch, type PageProps } from "./RecordingPages";
import { ThresholdSlider } from "./ThresholdSlider";
import { resolveExportFolder, typedNumber } from "./SettingsInput";
import { useTypedField } from "./useTypedField";

declare const __TOLVEK_BUILD_COMMIT__: string;
/** The short commit this build was made from, fixed at build time. */
export const BUILD_COMMIT: string = __TOLVEK_BUILD_COMMIT__;
const COPIED_MS = 1_500;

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

export function ExportPage({ controller, directory, setDirectory, home }: Pick<PageProps, "controller"> & { directory: string; setDirectory(path: string): void; home: string }) {
  const [text, setText] = useState(directory);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => setText(directory), [directory]);
  const save = async (path: string) => {
    await controller.update({ exportDirectory: path });
    setDirectory(path);
  };
  const choose = async (start: string): Promise<boolean> => {
    const chosen = await openDirectoryDialog(start);
    if (chosen === null) return false;
    setText(chosen);
    setError(null);
    await save(chosen);
    return true;
  };
  const commitText = async () => {
    const resolved = resolveExportFolder(text, home);
    if ("error" in resolved) return setError(resolved.error);
    setError(null);
    setText(resolved.path);
    if (resolved.path === directory) return;
    try {
      if (await probeFolderAccess(resolved.path)) await save(resolved.path);
      else if (!(await choose(resolved.path))) setText(directory);
    } catch (failure) {
      setText(directory);
      setError(errorText(failure));
    }
  };
  return (
    <div className="settings-stack">
      <label htmlFor="export-directory">
        <strong>Export directory</strong>
      </label>
      <div className="settings-find">
        <input
          id="export-directory"
          value={text}
          onChange={(event) => setText(event.target.value)}
          onBlur={() => void commitText()}
          onKeyDown={(event) => event.key === "Enter" && void commitText()}
        />
        <button type="button" className="panel-button" onClick={() => void choose(text).catch((failure) => setError(errorText(failure)))}>
          Choose…
        </button>
      </div>
      <p className="panel-muted">New meetings, with their audio and notes, are saved here. Existing meetings stay where they were recorded.</p>
      {error && <ErrorText>{error}</ErrorText>}
    </div>
  );
}

export function DeveloperPage({ controller, state, log, setPageError }: PageProps & { log?: InteractionLog | null; setPageError(error: string | null): void }) {
  const [running, setRunning] = useState(false);
  const [summary, setSummary] = useState<string | null>(null);
  return (
    <div id="settings-developer" className="settings-stack">
      <DiagnosticsSettingsRows
        key={state.ready ? "loaded" : "loading"}
        settings={state.settings}
        save={(patch) => controller.updateOrThrow(patch)}
        {...(log !== undefined ? { log } : {})}
      />
      <SettingsRow
        kind="button"
        title="Speaker matching report"
        help="Measure trusted voiceprints and save a local diagnostic report."
        control={
          <Button
            disabled={running}
            onClick={() => {
              setRunning(true);
              writeSpeakerMatchingReport()
                .then(setSummary, (error) => setPageError(`Speaker matching report failed: ${errorText(error)}`))
                .finally(() => setRunning(false));
            }}
          >
            {running ? "Writing speaker matching report…" : "Speaker matching report"}
          </Button>
        }
      />
      {summary && <p className="panel-muted" role="status">{summary}</p>}
    </div>
  );
}

export function AboutPage({
  controller,
  state,
  versions,
  showOnboarding,
  updates,
  reports,
}: PageProps & {
  versions: { app: string; engine: string; engineCommit: string };
  showOnboarding?(): void;
  updates?: UpdateController;
  reports?: ProblemReportServices;
}) {
  const [copiedAt, setCopiedAt] = useState<number | null>(null);
  useEffect(() => {
    if (copiedAt === null) return;
    const timer = setTimeout(() => setCopiedAt(null), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copiedAt]);
  const lines = [`Tolvek ${versions.app} · ${BUILD_COMMIT}`, `Sidecar ${versions.engine} · ${versions.engineCommit}`];
  return (
    <div id="settings-about" className="settings-stack">
      <SettingsCard>
        <SettingsRow
          kind="button"
          title={<span className="settings-version">{lines[0]}</span>}
          help={<span className="settings-version">{lines[1]}</span>}
          control={
            <Button onClick={() => void copyToClipboard(lines.join("\n")).then(() => setCopiedAt(Date.now()), () => undefined)}>
              {copiedAt !== null ? "Copied" : "Copy version details"}
            </Button>
          }
        />
      </SettingsCard>
      <ReportProblemCard {...(reports ? { services: reports } : {})} />
      <SettingsCard>
        <SettingsRow
          kind="button"
          title="Show onboarding"
          help="Reopen the onboarding checklist at Welcome without clearing completion."
          control={
            <Button id="show-onboarding" onClick={() => showOnboarding?.()}>
              Show onboarding
            </Button>
          }
        />
      </SettingsCard>
      <div id="settings-updates" tabIndex={-1}>
        <UpdatesCard
          // The switch starts from the loaded record; before that it would show the default.
          key={state.ready ? "loaded" : "loading"}
          autoCheck={state.settings.autoCheckUpdates}
          saveAutoCheck={(on) => controller.updateOrThrow({ autoCheckUpdates: on })}
          {...(updates ? { updates } : {})}
        />
      </div>
    </div>
  );
}
