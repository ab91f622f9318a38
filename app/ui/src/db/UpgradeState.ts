import { DAMAGED_LIBRARY } from "./LibraryCheck";

export type UpgradeState =
  | { kind: "working"; step: "database" | "folders" | "exports"; completed?: number; total?: number }
  | { kind: "failed"; error: string; retryable: boolean; reason?: FailureReason };

/**
 * Failures that are no failed update, each shown under a heading of its own with its
 * explanation in sentences: a damaged library, and one written by a newer version of Tolvek.
 */
export type FailureReason = "damaged-library" | "newer-library";

export const NEWER_LIBRARY = "Tolvek's library is from a newer version";

const reasonHeadings: Record<FailureReason, string> = { "damaged-library": DAMAGED_LIBRARY, "newer-library": NEWER_LIBRARY };

/** The window's title: what happened when it shows a damaged or newer library, else what it is for. */
export const upgradeWindowTitle = (state: UpgradeState): string =>
  state.kind === "failed" && state.reason !== undefined ? reasonHeadings[state.reason] : "Updating Tolvek";

/** The line the upgrade window and the main window's loading line show for a state. */
export function upgradeStepText(state: UpgradeState): string {
  if (state.kind === "working" && state.step === "database") return "Upgrading database";
  if (state.kind !== "working" || state.step === "folders" || state.total === undefined) return "Checking meeting folders";
  return `Regenerating ${state.total} ${state.total === 1 ? "note" : "notes"}`;
}

export type Failure = Extract<UpgradeState, { kind: "failed" }>;

export const failureHeading = (state: Pick<Failure, "reason">): string =>
  state.reason !== undefined ? reasonHeadings[state.reason] : "Tolvek could not finish updating";

export const upgradeHelpText = (retryable: boolean, reason?: Failure["reason"]): string =>
  reason === "damaged-library"
    ? "Opening Tolvek again won't help. Restore tolvek.db from a backup."
    : reason === "newer-library"
      ? "Opening this version of Tolvek again won't help."
      : retryable
      ? "Nothing from the failed step was saved. Quit and open Tolvek again to retry."
      : "Tolvek found something it can't repair by itself, so opening it again won't help. Copy the details and send them to Tolvek support.";

/**
 * A damaged or newer library's explanation, under a heading that already says so: what is
 * wrong, what was left alone (and where a copy is), as the sentences of the error.
 */
export function damagedExplanation(error: string): string {
  const rest = error.startsWith(`${DAMAGED_LIBRARY}: `) ? error.slice(DAMAGED_LIBRARY.length + 2) : error;
  return rest.charAt(0).toUpperCase() + rest.slice(1);
}
