// What the About page shows of the update state: its status lines and which buttons it offers.
import type { UpdateState } from "./UpdateController";
import { UPDATES_NOT_SET_UP } from "./UpdateServer";

/** The maker's changelog page; each release has an anchor of its own. */
export const CHANGELOG_URL = "https://tolvek.invalid/changelog";
export const ERROR_DETAIL_MAX = 240;
export const ERROR_DETAIL_CUT = 237;
const MEGABYTE = 1_048_576;

export interface UpdateStatusView {
  /** The status line, or null when there is nothing to say. */
  line: string | null;
  /** The error detail, release notes and blocked hint, in that order where present. */
  detail: string | null;
  notes: string | null;
  readMore: string | null;
  blockedHint: string | null;
}

export interface UpdateButtons {
  /** "Install and restart": shown only for an available update. */
  install: { shown: boolean; disabled: boolean };
  /** "Restart now": shown only when a restart is outstanding. */
  restartNow: { shown: boolean };
  /** "Check now": not for a build that cannot check. */
  checkNow: { shown: boolean; disabled: boolean };
}

export const changelogUrl = (version: string) => `${CHANGELOG_URL}#v${version.replace(/\./g, "-")}`;

/**
 * One line, white space collapsed, at most 240 characters. Characters are code points, so a
 * cut never splits a character outside the Basic Multilingual Plane (an emoji, a rare CJK
 * character in a file name the message quotes) into half a surrogate pair.
 */
export function errorDetail(message: string): string {
  const line = message.replace(/\s+/g, " ").trim();
  const characters = [...line];
  return characters.length > ERROR_DETAIL_MAX ? `${characters.slice(0, ERROR_DETAIL_CUT).join("")}…` : line;
}

const megabytes = (bytes: number) => (bytes / MEGABYTE).toFixed(1);

export function updateStatusView(state: UpdateState): UpdateStatusView {
  const view: UpdateStatusView = { line: null, detail: null, notes: null, readMore: null, blockedHint: null };
  switch (state.status) {
    case "current":
      view.line = "Tolvek is up to date.";
      break;
    case "unavailable":
      view.line = UPDATES_NOT_SET_UP;
      break;
    case "checking":
      view.line = "Checking for updates…";
      break;
    case "error":
      view.line = "Could not check for updates. Try again.";
      view.detail = errorDetail(state.message);
      break;
    case "restart-required":
      view.line = "Restart Tolvek to finish the update";
      break;
    case "available":
      view.line = `Update available: ${state.version}`;
      view.notes = state.notes;
      view.readMore = changelogUrl(state.version);
      if (state.blocked) view.blockedHint = "Finish recording or processing before installing.";
      break;
    case "downloading":
      view.line =
        state.total === undefined
          ? `Downloading update (${megabytes(state.downloaded)} MB)`
          : `Downloading update (${megabytes(state.downloaded)} of ${megabytes(state.total)} MB)`;
      break;
    case "idle":
    case "installing":
      break;
  }
  return view;
}

export function updateButtons(state: UpdateState): UpdateButtons {
  const working = state.status === "checking" || state.status === "downloading" || state.status === "installing";
  return {
    install: { shown: state.status === "available", disabled: state.status === "available" && state.blocked },
    restartNow: { shown: state.status === "restart-required" },
    checkNow: { shown: state.status !== "unavailable", disabled: working },
  };
}
