import type { PermissionPair } from "../engine/EngineValues";
import { permissionLabel } from "../engine/EnginePresentation";
import { ErrorText } from "../ui/ErrorText";
import { MicGlyph, SpeakerGlyph } from "../widget/WidgetGlyphs";
import type { PermissionKind } from "./SettingsController";
import { DENIED_MICROPHONE_HELP, DENIED_SYSTEM_AUDIO_HELP, OPEN_SOUND_SETTINGS } from "./SettingsWords";
import { Button } from "../ui/Button";
import "./panels.css";

const rows: Array<{ kind: PermissionKind; key: keyof PermissionPair; title: string; description: string }> = [
  { kind: "microphone", key: "microphone", title: "Microphone", description: "Records your side of the call." },
  { kind: "system-audio", key: "systemAudio", title: "System audio", description: "Records everyone else on the call." },
];

/** Microphone and system-audio access, with a way to ask for it or to the sound settings. */
export function PermissionsPanel({
  presentation,
  permissions,
  requesting,
  readinessError,
  askForPermission,
  openPrivacyPane,
}: {
  presentation: "settings" | "onboarding";
  permissions: PermissionPair | null;
  requesting: PermissionKind | null;
  readinessError: string | null;
  askForPermission(kind: PermissionKind): void;
  openPrivacyPane(kind: PermissionKind): void;
}) {
  const onboarding = presentation === "onboarding";
  return (
    <section id="settings-permissions" className={`panel panel-${presentation}`} tabIndex={-1}>
      {onboarding && (
        <>
          <h2 className="panel-heading">Allow microphone and system audio</h2>
          <p className="panel-text">Tolvek needs both inputs to record each side of a meeting. Your system asks once for each.</p>
        </>
      )}
      <ul className="panel-rows">
        {rows.map(({ kind, key, title, description }) => {
          const state = permissions?.[key];
          const word = state === undefined ? "Checking…" : (permissionLabel(state) ?? state);
          const help = state === "denied" && (kind === "system-audio" || onboarding) ? (kind === "microphone" ? DENIED_MICROPHONE_HELP : DENIED_SYSTEM_AUDIO_HELP) : null;
          return (
            <li key={kind} className="panel-row">
              <span className="panel-glyph">{kind === "microphone" ? <MicGlyph /> : <SpeakerGlyph />}</span>
              <span className="panel-row-text">
                <strong>{title}</strong>
                <span className="panel-muted">{description}</span>
                {help !== null && <span className="panel-muted">{help}</span>}
              </span>
              <span className={`panel-state panel-state-${state ?? "checking"}`}>
                {!onboarding && <span className="panel-dot" aria-hidden="true" />}
                {word}
              </span>
              {state === "denied" ? (
                <Button variant="framed" className="panel-button" onClick={() => openPrivacyPane(kind)}>
                  {OPEN_SOUND_SETTINGS}
                  {!onboarding && " ↗"}
                </Button>
              ) : state === "not_asked" || state === "unknown" ? (
                <Button variant="framed" className="panel-button" disabled={requesting !== null} onClick={() => askForPermission(kind)}>
                  {requesting === kind ? "Requesting…" : "Allow"}
                </Button>
              ) : null}
            </li>
          );
        })}
      </ul>
      {readinessError && <ErrorText>{readinessError}</ErrorText>}
      {!onboarding && (
        <p className="panel-muted">Status updates by itself while this window is open, so you can change a setting and come straight back.</p>
      )}
    </section>
  );
}
