// The popover page's view of what the main window sends it.
import type { MicMuteState, PermissionPair } from "../engine/EngineValues";
import { meetingStatusLabels } from "../meetings/list/MeetingStatus";
import type { OutputRouteNotice } from "../recording/OutputRoute";
import type { StatusTagState } from "../ui/StatusTagState";
import { parseMuteState, UNKNOWN_MUTE_STATE } from "./MicMute";
import type { TrayState } from "./TrayImages";

export interface RecentMeeting {
  id: number;
  title: string;
  status: string;
  trigger_app: string | null;
  progressFraction?: number;
  unassignedCount: number;
}

export interface PopoverDevice {
  uid: string;
  name: string;
  transport: string;
}

export interface PopoverState {
  tray: TrayState;
  title: string | null;
  elapsedS: number;
  recent: RecentMeeting[];
  theme: "light" | "dark" | "system";
  input: PopoverDevice | null;
  nextInputUid: string | null;
  micAttaching: string | null;
  trackWarnings: string[];
  outputNotice: OutputRouteNotice | null;
  discardNotice: { minDurationS: number } | null;
  devices: PopoverDevice[];
  permissions?: PermissionPair;
  startFailure?: string;
  micMute: MicMuteState;
  updateAvailable?: { version: string };
}

export const initialPopoverState: PopoverState = {
  tray: "idle",
  title: null,
  elapsedS: 0,
  recent: [],
  theme: "system",
  input: null,
  nextInputUid: null,
  micAttaching: null,
  trackWarnings: [],
  outputNotice: null,
  discardNotice: null,
  devices: [],
  micMute: UNKNOWN_MUTE_STATE,
};

const trayStates: readonly TrayState[] = ["idle", "recording", "paused", "processing"];
const text = (value: unknown): string | null => (typeof value === "string" ? value : null);
const record = (value: unknown): Record<string, unknown> | null =>
  value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;

function device(value: unknown): PopoverDevice | null {
  const v = record(value);
  if (v === null || typeof v.uid !== "string") return null;
  return { uid: v.uid, name: text(v.name) ?? "", transport: text(v.transport) ?? "" };
}

/** The received state replaces the shown one, except that a missing mute state keeps the last. */
export function receivePopoverState(previous: PopoverState, payload: unknown): PopoverState {
  const v = record(payload) ?? {};
  const seen = new Set<string>();
  const devices = (Array.isArray(v.devices) ? v.devices : [])
    .map(device)
    .filter((d): d is PopoverDevice => d !== null && !seen.has(d.uid) && seen.add(d.uid) !== undefined);
  const recent = (Array.isArray(v.recent) ? v.recent : []).flatMap((item): RecentMeeting[] => {
    const m = record(item);
    if (m === null || !Number.isInteger(m.id)) return [];
    return [
      {
        id: m.id as number,
        title: text(m.title) ?? "",
        status: text(m.status) ?? "",
        trigger_app: text(m.trigger_app),
        ...(typeof m.progressFraction === "number" ? { progressFraction: m.progressFraction } : {}),
        unassignedCount: typeof m.unassignedCount === "number" ? m.unassignedCount : 0,
      },
    ];
  });
  const permissions = record(v.permissions);
  const discard = record(v.discardNotice);
  const notice = record(v.outputNotice);
  const update = record(v.updateAvailable);
  return {
    tray: trayStates.includes(v.tray as TrayState) ? (v.tray as TrayState) : "idle",
    title: text(v.title),
    elapsedS: typeof v.elapsedS === "number" ? v.elapsedS : 0,
    recent,
    theme: v.theme === "light" || v.theme === "dark" ? v.theme : "system",
    input: device(v.input),
    nextInputUid: text(v.nextInputUid),
    micAttaching: text(v.micAttaching),
    trackWarnings: Array.isArray(v.trackWarnings) ? v.trackWarnings.filter((w): w is string => typeof w === "string") : [],
    outputNotice:
      notice !== null && (notice.kind === "speaker" || notice.kind === "question")
        ? { kind: notice.kind, uid: text(notice.uid) ?? "", name: text(notice.name) ?? "" }
        : null,
    discardNotice: discard !== null && typeof discard.minDurationS === "number" ? { minDurationS: discard.minDurationS } : null,
    devices,
    ...(permissions !== null
      ? { permissions: { microphone: permissions.microphone, systemAudio: permissions.systemAudio } as PermissionPair }
      : {}),
    ...(typeof v.startFailure === "string" ? { startFailure: v.startFailure } : {}),
    micMute: v.micMute === undefined ? previous.micMute : (parseMuteState(v.micMute) ?? previous.micMute),
    ...(update !== null && typeof update.version === "string" ? { updateAvailable: { version: update.version } } : {}),
  };
}

export const isRecordingLayout = (state: Pick<PopoverState, "tray">): boolean => state.tray === "recording" || state.tray === "paused";

/** The microphone the picker shows. */
export function pickerValue(state: PopoverState): string {
  if (isRecordingLayout(state) && state.input !== null) return state.input.uid;
  return state.nextInputUid ?? state.devices[0]?.uid ?? "";
}

/** Recent meetings shown: while recording, those still processing are left out. */
export const shownRecent = (state: PopoverState): RecentMeeting[] =>
  isRecordingLayout(state) ? state.recent.filter((meeting) => meeting.status !== "processing") : state.recent;

export interface RecentTag {
  label: string;
  state: StatusTagState;
  fraction?: number;
  accessibleName: string;
}

const tagStates: Record<string, StatusTagState> = {
  recording: "recording",
  paused: "paused",
  ready: "ready",
  discarded: "discarded",
};

export function recentTag(meeting: RecentMeeting): RecentTag {
  if (meeting.status === "processing") {
    const label =
      meeting.progressFraction !== undefined ? `processing ${Math.round(meeting.progressFraction * 100)}%` : "processing";
    return {
      label,
      state: "processing",
      ...(meeting.progressFraction !== undefined ? { fraction: meeting.progressFraction } : {}),
      accessibleName: `${meeting.title}${label}`,
    };
  }
  if (meeting.status === "error") return { label: "FAILED", state: "failed", accessibleName: meeting.title };
  if (meeting.status === "ready" && meeting.unassignedCount > 0) {
    return { label: `${meeting.unassignedCount} UNASSIGNED`, state: "attention", accessibleName: meeting.title };
  }
  const label = (meetingStatusLabels as Record<string, string>)[meeting.status] ?? meeting.status.toUpperCase();
  return { label, state: tagStates[meeting.status] ?? "neutral", accessibleName: meeting.title };
}

/** The height the main window is asked for: the content, the footer and the open picker list. */
export function popoverHeight(measure: {
  contentHeight: number;
  footerHeight: number;
  picker?: { triggerBottom: number; listHeight: number; contentEnd: number };
}): number {
  const content = measure.picker
    ? Math.max(measure.picker.contentEnd, measure.picker.triggerBottom + 4 + measure.picker.listHeight + 2 + 8)
    : measure.contentHeight;
  return Math.ceil(content + measure.footerHeight + 2);
}
