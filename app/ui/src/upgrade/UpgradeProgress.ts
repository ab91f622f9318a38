import type { UpgradeState } from "../db/UpgradeState";

export {
  damagedExplanation,
  failureHeading,
  upgradeHelpText,
  upgradeStepText,
  upgradeWindowTitle,
  type UpgradeState,
} from "../db/UpgradeState";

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

/** The page address's `requestId`, or empty text. */
export const requestIdOf = (search: string): string => new URLSearchParams(search).get("requestId") ?? "";
