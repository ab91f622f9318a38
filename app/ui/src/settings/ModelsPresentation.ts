// How the models panel reads the engine's model status and a running download.
import { modelStatusLabel } from "../engine/EnginePresentation";
import type { ModelProgress, ModelStatus } from "../engine/EngineValues";
import { modelRole, type ModelRole } from "../onboarding/OnboardingSteps";

export const approximateMegabytes: Readonly<Record<ModelRole, number>> = { asr: 460, diarizer: 21 };
export const roleTexts: Readonly<Record<ModelRole, string>> = { asr: "Turns speech into text, on this computer", diarizer: "Tells voices apart" };

export interface DownloadView {
  downloading: boolean;
  activeRole: ModelRole | null;
  progress: ModelProgress | null;
}

/** Whether a progress report is about this model (the list's first model takes anonymous reports). */
export function progressBelongsTo(model: ModelStatus, index: number, progress: ModelProgress): boolean {
  if (progress.modelId !== undefined) return progress.modelId === model.id;
  const role = modelRole(model);
  const message = progress.message?.toLowerCase();
  if (role === "asr") return message !== undefined ? message.includes("parakeet") : index === 0;
  if (role === "diarizer") return message?.includes("diarization") ?? false;
  return false;
}

export function isActiveModel(models: readonly ModelStatus[], index: number, view: DownloadView): boolean {
  if (!view.downloading) return false;
  const model = models[index];
  if (view.activeRole !== null) return modelRole(model) === view.activeRole;
  if (view.progress !== null) return progressBelongsTo(model, index, view.progress);
  return models.findIndex((candidate) => !candidate.present) === index;
}

const megabytes = (bytes: number) => `${(bytes / 1048576).toFixed(1)} MB`;

export function modelSizeText(model: ModelStatus): string {
  if (model.present) return model.bytes > 0 ? megabytes(model.bytes) : "Size unavailable";
  const role = modelRole(model);
  return role ? `about ${approximateMegabytes[role]} MB` : "Size unavailable";
}

export const settingsStatusText = (models: readonly ModelStatus[], index: number, view: DownloadView): string =>
  modelStatusLabel(models[index], isActiveModel(models, index, view), view.progress);

/** The onboarding list's status word and bar value (0 … 100). */
export function onboardingModelStatus(models: readonly ModelStatus[], index: number, view: DownloadView): { text: string; percent: number } {
  const model = models[index];
  if (model.present) return { text: "Ready", percent: 100 };
  const active = isActiveModel(models, index, view);
  const fraction = view.progress !== null && progressBelongsTo(model, index, view.progress) ? view.progress.fraction : undefined;
  if (active && fraction !== undefined) return { text: `${Math.round(fraction * 100)}%`, percent: Math.round(fraction * 100) };
  if (active) return { text: "Downloading…", percent: 0 };
  if (view.downloading) return { text: "Queued", percent: 0 };
  return { text: "Not downloaded", percent: 0 };
}

export const progressLabel = (model: ModelStatus): string => {
  const role = modelRole(model);
  return `${model.name} ${role === "asr" ? "speech" : role === "diarizer" ? "speakers" : "model"} download`;
};
