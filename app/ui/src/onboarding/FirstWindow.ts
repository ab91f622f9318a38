// Which window a start of the application opens with, and the way both windows are shown:
// the main window's page decides once, before any window is visible.
import { findWindow, HostWindow } from "../host/window";
import type { Settings } from "../settings/Settings";
import { broadcastSettingsUpdated, loadSettings, saveSettings } from "../settings/SettingsStore";
import { firstWindowFor } from "./OnboardingSteps";
import { readinessSnapshot, type ReadinessSnapshot } from "./Readiness";

export type Destination = "main" | "onboarding";

export interface FirstWindowDecision {
  destination: Destination;
  settings: Settings;
  /** Null when the stored answer decided without asking the engine. */
  readiness: ReadinessSnapshot | null;
}

export interface FirstWindowDeps {
  loadSettings(): Promise<Settings>;
  readiness(): Promise<ReadinessSnapshot>;
  save(patch: Partial<Settings>): Promise<void>;
  broadcast(patch: Partial<Settings>): Promise<void>;
}

const hostDeps: FirstWindowDeps = {
  loadSettings,
  readiness: () => readinessSnapshot(),
  save: saveSettings,
  broadcast: broadcastSettingsUpdated,
};

/**
 * Decides between the main window and onboarding. An undecided library gets its answer
 * stored, so a later start does not open onboarding again because a permission was
 * revoked meanwhile (or skip it because one was granted).
 */
export async function decideFirstWindow(deps: FirstWindowDeps = hostDeps): Promise<FirstWindowDecision> {
  // A library that has its answer needs no engine queries (three children) before a window shows.
  const settings = await deps.loadSettings();
  if (settings.onboardingCompleted !== null) return { destination: settings.onboardingCompleted ? "main" : "onboarding", settings, readiness: null };
  const readiness = await deps.readiness();
  const destination = firstWindowFor(settings, readiness);
  const patch: Partial<Settings> =
    destination === "main" ? { onboardingCompleted: true, onboardingStep: "done" } : { onboardingCompleted: false };
  await deps.save(patch);
  await deps.broadcast(patch);
  return { destination, settings: { ...settings, ...patch }, readiness };
}

/**
 * Un-minimises, shows and focuses the window; an unknown label fails in plain words. The
 * steps go to the shell in one go (it takes them in order), so a page busy drawing does
 * not hold the window back between them.
 */
export async function showAndFocus(label: string, unminimize = false): Promise<void> {
  const window = new HostWindow(label);
  const found = findWindow(label);
  const steps = Promise.all([...(unminimize ? [window.unminimize()] : []), window.show(), window.setFocus()]);
  const stepsEnded = steps.then(
    () => undefined,
    () => undefined,
  );
  let known: HostWindow | null;
  try {
    known = await found;
  } finally {
    await stepsEnded;
  }
  if (known === null) throw new Error(`The ${label} window is unavailable.`);
  await steps;
}

export async function hideWindow(label: string): Promise<void> {
  const window = await findWindow(label);
  if (window === null) throw new Error(`The ${label} window is unavailable.`);
  await window.hide();
}
