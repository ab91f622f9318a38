import { DAMAGED_LIBRARY } from "./LibraryCheck";

export type UpgradeState =
  | { kind: "working"; step: "database" | "folders" | "exports"; completed?: number; total?: number }
  | { kind: "failed"; error: string; retryable: boolean; reason?: "damaged-library" };

/** The window's title: what happened when it shows a damaged library, else what it is for. */
export const upgradeWindowTitle = (state: UpgradeState): string =>
  state.kind === "failed" && state.reason === "damaged-library" ? DAMAGED_LIBRARY : "Updating Tolvek";

/** The line the upgrade window and the main window's loading line show for a state. */
export function upgradeStepText(state: UpgradeState): string {
  if (state.kind === "working" && state.step === "database") return "Upgrading database";
  if (state.kind !== "working" || state.step === "folders" || state.total === undefined) return "Checking meeting folders";
  return `Regenerating ${state.total} ${state.total === 1 ? "note" : "notes"}`;
}
