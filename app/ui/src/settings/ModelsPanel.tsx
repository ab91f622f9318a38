import type { ModelProgress, ModelsStatus } from "../engine/EngineValues";
import { modelsFolderPath } from "../engine/EnginePresentation";
import { modelRole } from "../onboarding/OnboardingSteps";
import { ErrorText } from "../ui/ErrorText";
import { DownloadGlyph } from "../widget/WidgetGlyphs";
import { modelSizeText, onboardingModelStatus, progressLabel, roleTexts, settingsStatusText, type DownloadView } from "./ModelsPresentation";
import type { ModelMode, ModelSelection } from "./SettingsController";
import { MODELS_FOLDER_NOTE } from "./SettingsWords";
import { Button } from "../ui/Button";
import "./panels.css";

/** The speech and speaker models: what is present, downloads and their progress. */
export function ModelsPanel({
  presentation,
  modelsStatus,
  downloading,
  activeRole,
  progress,
  error,
  errors,
  prepareModels,
}: {
  presentation: "settings" | "onboarding";
  modelsStatus: ModelsStatus | null;
  downloading: boolean;
  activeRole: ModelSelection | null;
  progress: ModelProgress | null;
  error: string | null;
  errors: Record<string, string>;
  prepareModels(role: ModelSelection | undefined, mode: ModelMode): void;
}) {
  const models = modelsStatus?.models ?? [];
  const view: DownloadView = { downloading, activeRole, progress };
  const errorOf = (id: string) => {
    const role = modelRole(models.find((model) => model.id === id) ?? { id, name: "" });
    return errors[id] ?? (role ? errors[role] : undefined);
  };
  if (presentation === "onboarding") {
    return (
      <section id="settings-models" className="panel panel-onboarding" tabIndex={-1}>
        <h2 className="panel-heading">Download the speech models</h2>
        <p className="panel-text">Transcription and speaker separation run on this computer, so Tolvek downloads two models from Hugging Face first.</p>
        <ul className="panel-rows">
          {models.map((model, index) => {
            const role = modelRole(model);
            const status = onboardingModelStatus(models, index, view);
            const failed = errorOf(model.id) !== undefined || error !== null;
            return (
              <li key={model.id} className="panel-row panel-model">
                <span className="panel-glyph">
                  <DownloadGlyph />
                </span>
                <span className="panel-row-text">
                  <strong>{model.name}</strong>
                  <span className="panel-muted">{role ? `${roleTexts[role]} · ${modelSizeText(model)}` : `Model role unavailable · ${modelSizeText(model)}`}</span>
                  <span className="panel-progress" role="progressbar" aria-label={progressLabel(model)} aria-valuemin={0} aria-valuemax={100} aria-valuenow={status.percent}>
                    <span className="panel-progress-fill" style={{ width: `${status.percent}%` }} />
                  </span>
                  {errorOf(model.id) && <ErrorText>{errorOf(model.id)}</ErrorText>}
                </span>
                <span className="panel-state">{status.text}</span>
                {!model.present && !downloading && (
                  <Button variant="bare" className="panel-link" onClick={() => prepareModels(role, "download")}>
                    {failed ? "Retry download" : "Download"}
                  </Button>
                )}
              </li>
            );
          })}
        </ul>
        {downloading && <p className="panel-muted">{MODELS_FOLDER_NOTE}</p>}
        {error && <ErrorText>{error}</ErrorText>}
      </section>
    );
  }
  const allPresent = models.length > 0 && models.every((model) => model.present);
  return (
    // The settings page's own heading and description stand above this card.
    <section id="settings-models" className="panel panel-settings" tabIndex={-1} aria-label="Models">
      <div className="panel-card">
        <ul className="panel-rows">
          {models.map((model, index) => {
            const role: ModelSelection = model.name.startsWith("Parakeet") ? "asr" : "diarizer";
            return (
              <li key={model.id} className="panel-row">
                <span className="panel-row-text">
                  <strong>{model.name}</strong>
                  <span className="panel-muted">{settingsStatusText(models, index, view)}</span>
                  {errorOf(model.id) && <ErrorText>{errorOf(model.id)}</ErrorText>}
                </span>
                {model.present ? (
                  <Button variant="bare" className="panel-icon-button" aria-label={`Re-download ${model.name}`} title="Re-download" disabled={downloading} onClick={() => prepareModels(role, "redownload")}>
                    ↻
                  </Button>
                ) : (
                  <Button variant="framed" className="panel-button" disabled={downloading} onClick={() => prepareModels(role, "download")}>
                    Download
                  </Button>
                )}
              </li>
            );
          })}
        </ul>
        <p className="panel-muted panel-path">{modelsFolderPath(models)}</p>
        <Button variant="framed" className="panel-button" disabled={downloading} onClick={() => prepareModels(undefined, allPresent ? "verify" : "download")}>
          {allPresent ? "Verify and update" : "Download"}
        </Button>
        {error && <ErrorText>{error}</ErrorText>}
      </div>
    </section>
  );
}
