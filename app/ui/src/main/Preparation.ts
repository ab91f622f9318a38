// The library's preparation as the main window's screens see it.
import { prepareLibrary } from "../db/PrepareLibrary";
import { upgradeStepText, type UpgradeState } from "../db/UpgradeState";

export type { UpgradeState } from "../db/UpgradeState";

/** Finds the meeting folders and regenerates stale notes; reports each step. */
export const prepareAtOnce = (report: (state: UpgradeState) => void): Promise<void> => prepareLibrary(report);

/** What the loading screen says while the lists are not shown yet. */
export function loadingText(step: UpgradeState | null): string {
  const shown = step?.kind === "working" && (step.step === "folders" || (step.step === "exports" && (step.total ?? 0) > 0));
  return step && shown ? upgradeStepText(step) : "Loading meetings…";
}
