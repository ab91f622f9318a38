// The seven onboarding steps, what each needs before it counts as done, and which window
// the application opens first.
import type { ModelStatus, PermissionPair } from "../engine/EngineValues";

type ModelsStatus = { readonly models: readonly ModelStatus[] };
import { onboardingSteps, type OnboardingStep, type Settings } from "../settings/Settings";

export const stepLabels: Readonly<Record<OnboardingStep, string>> = {
  welcome: "Welcome",
  permissions: "Permissions",
  models: "Models",
  "preferred-microphone": "Microphone",
  "excluded-apps": "Excluded apps",
  walkthrough: "Walkthrough",
  done: "Done",
};

const optionalSteps: readonly OnboardingStep[] = ["preferred-microphone", "excluded-apps", "walkthrough"];
export const isOptionalStep = (step: OnboardingStep): boolean => optionalSteps.includes(step);

export type ModelRole = "asr" | "diarizer";

/** "asr" for the speech model, "diarizer" for the speaker model, none for any other. */
export function modelRole(model: { id: string; name: string }): ModelRole | undefined {
  const text = `${model.id} ${model.name}`.toLowerCase();
  if (text.includes("parakeet") || text.includes("asr")) return "asr";
  if (text.includes("diar") || text.includes("speaker")) return "diarizer";
  return undefined;
}

export interface Readiness {
  permissions: PermissionPair | null | undefined;
  modelsStatus: ModelsStatus | null | undefined;
}

export const permissionsGranted = (permissions: PermissionPair | null | undefined): boolean =>
  permissions?.microphone === "granted" && permissions.systemAudio === "granted";

export function modelsPresent(status: ModelsStatus | null | undefined): boolean {
  const models = status?.models ?? [];
  const present = (role: ModelRole) =>
    models.some((model) => model.present && (role === "asr" ? /parakeet|asr/i : /diar|speaker/i).test(`${model.id} ${model.name}`));
  return present("asr") && present("diarizer");
}

export function stepRequirementMet(step: OnboardingStep, readiness: Readiness): boolean {
  if (step === "permissions") return permissionsGranted(readiness.permissions);
  if (step === "models") return modelsPresent(readiness.modelsStatus);
  if (step === "done") return permissionsGranted(readiness.permissions) && modelsPresent(readiness.modelsStatus);
  return true;
}

export function firstWindowFor(settings: Pick<Settings, "onboardingCompleted">, readiness: Readiness): "main" | "onboarding" {
  if (settings.onboardingCompleted === true) return "main";
  if (settings.onboardingCompleted === false) return "onboarding";
  return stepRequirementMet("done", readiness) ? "main" : "onboarding";
}

export const nextStep = (step: OnboardingStep): OnboardingStep =>
  onboardingSteps[Math.min(onboardingSteps.indexOf(step) + 1, onboardingSteps.length - 1)];

export const previousStep = (step: OnboardingStep): OnboardingStep => onboardingSteps[Math.max(onboardingSteps.indexOf(step) - 1, 0)];

export const advanceFrontier = (frontier: OnboardingStep, finished: OnboardingStep): OnboardingStep =>
  frontier === finished ? nextStep(frontier) : frontier;

export const stepIndex = (step: OnboardingStep): number => onboardingSteps.indexOf(step);

/**
 * The frontier after permissions or models changed: past `permissions` once both are
 * granted, past `models` once both are present, then past every optional step that was
 * passed over while the models downloaded.
 */
export function frontierAfterReadiness(frontier: OnboardingStep, readiness: Readiness, passedOver: ReadonlySet<OnboardingStep>): OnboardingStep {
  let next = frontier;
  if (next === "permissions" && permissionsGranted(readiness.permissions)) next = advanceFrontier(next, "permissions");
  if (next === "models" && modelsPresent(readiness.modelsStatus)) {
    next = advanceFrontier(next, "models");
    while (isOptionalStep(next) && passedOver.has(next)) next = nextStep(next);
  }
  return next;
}

/** How the step rail marks a step. */
export function railMark(step: OnboardingStep, viewed: OnboardingStep, frontier: OnboardingStep, downloadingModels: boolean): "done" | "current" | "todo" {
  if (downloadingModels && frontier === "models") {
    if (step === "models") return "current";
    return stepIndex(step) < stepIndex("models") ? "done" : step === viewed ? "current" : "todo";
  }
  if (step === viewed) return "current";
  return stepIndex(step) < stepIndex(frontier) ? "done" : "todo";
}
