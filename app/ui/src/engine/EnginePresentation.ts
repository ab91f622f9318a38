// Small helpers beside the engine queries: permission labels and links, model status
// texts, ordering of overlapping requests, and the opener requests.
import { openUrl, revealItemInDir } from "../host/opener";
import type { ModelProgress, ModelStatus, PermissionPair } from "./EngineValues";

const permissionLabels: Record<string, string> = {
  granted: "Granted",
  denied: "Denied",
  not_asked: "Not asked",
  unknown: "Unknown, request to check",
};

export const permissionLabel = (state: string): string | undefined =>
  Object.prototype.hasOwnProperty.call(permissionLabels, state) ? permissionLabels[state] : undefined;

const PRIVACY_PANE = "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension";

export const privacySettingsUrl = (kind: "microphone" | "systemAudio"): string =>
  `${PRIVACY_PANE}${kind === "microphone" ? "?Privacy_Microphone" : "?Privacy_AudioCapture"}`;

/** The system-audio link once the microphone is granted, else the microphone link. */
export const privacySettingsUrlForMissing = (permissions: PermissionPair): string =>
  privacySettingsUrl(permissions.microphone === "granted" ? "systemAudio" : "microphone");

export function progressMatchesModel(model: Pick<ModelStatus, "id" | "name">, report: ModelProgress): boolean {
  if (report.modelId !== undefined) return report.modelId === model.id;
  const message = (report.message ?? "").toLowerCase();
  return model.name.startsWith("Parakeet") ? message.includes("parakeet") : message.includes("diarization");
}

export function modelStatusLabel(model: ModelStatus, busy: boolean, report: ModelProgress | null | undefined): string {
  if (busy && report && progressMatchesModel(model, report)) {
    if (report.phase === "checking") return "Checking…";
    if (report.phase === "compiling") return "Compiling…";
    return report.fraction !== undefined ? `Downloading… ${Math.round(report.fraction * 100)}%` : "Downloading…";
  }
  return model.present ? `Ready · ${(model.bytes / 1048576).toFixed(1)} MB` : "Not downloaded";
}

export function modelsFolderPath(models: readonly ModelStatus[]): string {
  if (models.length === 0) return "";
  const path = models[0].path;
  const cut = path.lastIndexOf("/");
  return cut < 0 ? "" : path.slice(0, cut);
}

/** Numbers requests of one kind so that only the newest answer is applied. */
export class RequestSequencer {
  private last = 0;

  begin(): number {
    return ++this.last;
  }

  isLatest(n: number): boolean {
    return n === this.last;
  }
}

export const openExternal = (url: string, application?: string): Promise<void> => openUrl(url, application);

export const revealInFolder = (path: string | readonly string[]): Promise<void> => revealItemInDir(path);
