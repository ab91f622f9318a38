import { useState } from "react";
import type { OnboardingStep } from "../settings/Settings";
import { ModelsPanel } from "../settings/ModelsPanel";
import { microphonesPanelProps, modelsPanelProps, permissionsPanelProps } from "../settings/PanelBindings";
import { PermissionsPanel } from "../settings/PermissionsPanel";
import { PreferredMicrophonesPanel } from "../settings/PreferredMicrophonesPanel";
import type { ControllerState, SettingsController } from "../settings/SettingsController";
import { effectiveBindings } from "../shortcuts/Bindings";
import { commandTable } from "../shortcuts/CommandTable";
import { Keycap } from "../shortcuts/Keycap";
import { BrandMark } from "../ui/BrandMark";
import { Switch } from "../ui/Switch";
import { BUILD_HAS_UPDATE_KEY, configuredUpdateHost, updateCheckDisclosure, UPDATES_NOT_SET_UP } from "../updates/UpdateServer";
import { DownloadGlyph, MicGlyph, SpeakerGlyph } from "../widget/WidgetGlyphs";
import { modelsPresent, permissionsGranted } from "./OnboardingSteps";

type GlyphRow = [glyph: React.ReactNode, title: string, text: string];

function GlyphList({ rows }: { rows: readonly GlyphRow[] }) {
  return (
    <ul className="onboarding-list">
      {rows.map(([glyph, title, text]) => (
        <li key={title} className="onboarding-item">
          <span className="onboarding-glyph">{glyph}</span>
          <span>
            <strong>{title}</strong>
            <span className="onboarding-muted">{text}</span>
          </span>
        </li>
      ))}
    </ul>
  );
}

function Welcome({ controller, state }: { controller: SettingsController; state: ControllerState }) {
  const promises: GlyphRow[] = [
    [<MicGlyph />, "Records both sides of a call", "Your microphone and call audio, as two tracks kept on this computer."],
    [<SpeakerGlyph />, "Knows who said what", "Transcripts and speaker labels are made on this computer and stay here."],
    [<DownloadGlyph />, "Leaves a note", "Every meeting ends as a markdown note you can search and share."],
  ];
  return (
    <section className="onboarding-section">
      <h1 className="onboarding-title">Welcome to Tolvek</h1>
      <p className="onboarding-lead">A local meeting recorder. Meeting audio, transcripts, and notes stay on this computer.</p>
      <GlyphList rows={promises} />
      <p className="onboarding-muted">About 3 minutes. Permissions and models are required before setup can finish.</p>
      <div className="onboarding-switch-row">
        <span>
          <strong id="auto-updates-title">Automatically check for updates</strong>
          <span className="onboarding-muted" id="auto-updates-help">
            {updateCheckDisclosure(BUILD_HAS_UPDATE_KEY ? configuredUpdateHost() : null)}
            {BUILD_HAS_UPDATE_KEY ? null : ` ${UPDATES_NOT_SET_UP}.`}
          </span>
        </span>
        {/* A build without an update key never checks: its switch stays off. */}
        <Switch
          checked={BUILD_HAS_UPDATE_KEY && state.settings.autoCheckUpdates}
          disabled={!BUILD_HAS_UPDATE_KEY}
          onChange={(on) => void controller.update({ autoCheckUpdates: on })}
          labelledBy="auto-updates-title"
          describedBy="auto-updates-help"
        />
      </div>
    </section>
  );
}

function ExcludedApps({ controller, state }: { controller: SettingsController; state: ControllerState }) {
  const excluded = new Set(state.settings.excludedBundleIds);
  const [search, setSearch] = useState("");
  const wanted = search.trim().toLowerCase();
  const rows = controller.excludedAppRows.filter((row) => wanted === "" || `${row.name} ${row.bundleId}`.toLowerCase().includes(wanted));
  return (
    <section className="onboarding-section onboarding-section-fill">
      <h1 className="onboarding-title">Apps Tolvek never records</h1>
      <p className="onboarding-lead">
        These apps use the microphone for dictation or voice processing. When one of them opens the mic, Tolvek does not start a recording, and its audio stays out of the call track.
      </p>
      <input
        className="onboarding-search"
        type="search"
        placeholder="Search apps"
        aria-label="Search apps"
        value={search}
        onChange={(event) => setSearch(event.target.value)}
      />
      <div className="onboarding-list onboarding-apps" role="group" aria-label="Apps excluded from recording">
        {rows.length === 0 ? <p className="onboarding-muted">No installed app matches.</p> : null}
        {rows.map((row) => (
          <label key={row.bundleId} className="onboarding-item onboarding-app">
            <input type="checkbox" checked={excluded.has(row.bundleId)} onChange={(event) => void controller.toggleExcluded(row.bundleId, event.target.checked)} />
            <span>
              <strong>{row.name}</strong>
              <span className="onboarding-muted">{row.bundleId}</span>
            </span>
          </label>
        ))}
      </div>
      <p className="onboarding-muted">Untick an app to allow it. You can change this later in Settings &gt; Excluded apps.</p>
    </section>
  );
}

function Walkthrough({ state }: { state: ControllerState }) {
  const chord = effectiveBindings(commandTable, state.settings.shortcutBindings).get("recording.start") ?? null;
  const rows: GlyphRow[] = [
    [<BrandMark />, "Panel icon", "The Tolvek icon opens recording controls and recent meetings."],
    [<Keycap chord={chord} />, "New recording", "Start a recording from the Meetings window."],
    [<span className="onboarding-capsule">REC</span>, "Recording capsule", "A small capsule shows the title and recording state."],
    [<span className="onboarding-capsule">~/</span>, "Your notes", "Notes go to ~/Documents/Tolvek/, one folder per meeting."],
  ];
  return (
    <section className="onboarding-section">
      <h1 className="onboarding-title">Start and find a meeting</h1>
      <p className="onboarding-lead">A few things to know before your first call.</p>
      <GlyphList rows={rows} />
    </section>
  );
}

function Summary({ controller, state, skipped, allReady }: { controller: SettingsController; state: ControllerState; skipped: ReadonlySet<OnboardingStep>; allReady: boolean }) {
  const permissionsReady = permissionsGranted(state.permissions);
  const modelsReady = modelsPresent(state.modelsStatus);
  const firstPreferred = controller.preferredRows[0]?.name;
  const rows: Array<[string, string, "done" | "skipped" | "todo"]> = [
    ["Microphone and system audio", permissionsReady ? "Allowed" : "Waiting", permissionsReady ? "done" : "todo"],
    ["Speech and speaker models", modelsReady ? "Ready" : state.downloading ? "Downloading" : "Not ready", modelsReady ? "done" : "todo"],
    ["Preferred microphone", firstPreferred ?? "System Default", skipped.has("preferred-microphone") ? "skipped" : "done"],
    ["Excluded apps", `${state.settings.excludedBundleIds.length} apps`, skipped.has("excluded-apps") ? "skipped" : "done"],
    ["Walkthrough", skipped.has("walkthrough") ? "Skipped" : "Seen", skipped.has("walkthrough") ? "skipped" : "done"],
  ];
  const marks = { done: "✓", skipped: "−", todo: "·" };
  return (
    <section className="onboarding-section">
      <h1 className="onboarding-title">{allReady ? "Tolvek is ready" : "Almost done"}</h1>
      <p className="onboarding-lead">
        {allReady ? "Setup is finished. The panel icon is where recording lives." : "Finish the remaining requirements before Tolvek can open."}
      </p>
      <ul className="onboarding-list">
        {rows.map(([title, value, mark]) => (
          <li key={title} className={`onboarding-item onboarding-summary-${mark}`}>
            <span className="onboarding-glyph" aria-hidden="true">
              {marks[mark]}
            </span>
            <span className="onboarding-summary-title">{title}</span>
            <span className="onboarding-muted">{value}</span>
          </li>
        ))}
      </ul>
      <p className="onboarding-muted">
        {state.settings.autoRecord ? "Tolvek starts recording by itself when a call begins." : "Use the panel icon to start a recording."}
        {" Reopen this setup any time from Settings > About > Show onboarding."}
      </p>
    </section>
  );
}

/** The content of one onboarding step. */
export function OnboardingStepView({
  step,
  controller,
  state,
  skipped,
  allReady,
}: {
  step: OnboardingStep;
  controller: SettingsController;
  state: ControllerState;
  skipped: ReadonlySet<OnboardingStep>;
  allReady: boolean;
}) {
  switch (step) {
    case "welcome":
      return <Welcome controller={controller} state={state} />;
    case "permissions":
      return (
        <>
          <PermissionsPanel presentation="onboarding" {...permissionsPanelProps(controller, state)} />
          <p className="onboarding-muted">Status updates by itself, so you can change the sound settings and come straight back.</p>
        </>
      );
    case "models":
      return (
        <ModelsPanel presentation="onboarding" {...modelsPanelProps(controller, state)} />
      );
    case "preferred-microphone":
      return (
        <PreferredMicrophonesPanel presentation="onboarding" {...microphonesPanelProps(controller, state)} />
      );
    case "excluded-apps":
      return <ExcludedApps controller={controller} state={state} />;
    case "walkthrough":
      return <Walkthrough state={state} />;
    case "done":
      return <Summary controller={controller} state={state} skipped={skipped} allReady={allReady} />;
  }
}
