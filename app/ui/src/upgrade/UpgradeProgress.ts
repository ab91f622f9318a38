import { DAMAGED_LIBRARY } from "../db/LibraryCheck";
import type { UpgradeState } from "../db/UpgradeState";

export { upgradeStepText, upgradeWindowTitle, type UpgradeState } from "../db/UpgradeState";

export const ERROR_SHOWN_CHARACTERS = 500;

/** A determinate bar only while notes are regenerated with a known count. */
export type UpgradeBar = { determinate: false } | { determinate: true; value: number; max: number; percent: number };

export function upgradeBar(state: UpgradeState): UpgradeBar {
  if (state.kind !== "working" || state.step !== "exports" || !(state.total !== undefined && state.total > 0)) {
    return { determinate: false };
  }
  const completed = state.completed ?? 0;
  return {
    determinate: true,
    value: Math.min(completed, state.total),
    max: state.total,
    percent: Math.min(100, (completed / state.total) * 100),
  };
}

type Failure = Extract<UpgradeState, { kind: "failed" }>;

export const failureHeading = (state: Pick<Failure, "reason">): string =>
  state.reason === "damaged-library" ? DAMAGED_LIBRARY : "Tolvek could not finish updating";

export const upgradeHelpText = (retryable: boolean, reason?: Failure["reason"]): string =>
  reason === "damaged-library"
    ? "Opening Tolvek again won't help. Restore tolvek.db from a backup."
    : retryable
      ? "Nothing from the failed step was saved. Quit and open Tolvek again to retry."
      : "Tolvek found something it can't repair by itself, so opening it again won't help. Copy the details and send them to Tolvek support.";

/**
 * A damaged library's explanation, under a heading that already says so: what is wrong,
 * what was left alone and where the copy is, as the sentences the shell wrote.
 */
export function damagedExplanation(error: string): string {
  const rest = error.startsWith(`${DAMAGED_LIBRARY}: `) ? error.slice(DAMAGED_LIBRARY.length + 2) : error;
  return rest.charAt(0).toUpperCase() + rest.slice(1);
}

/** The page address's `requestId`, or empty text. */
export const requestIdOf = (search: string): string => new URLSearchParams(search).get("requestId") ?? "";
