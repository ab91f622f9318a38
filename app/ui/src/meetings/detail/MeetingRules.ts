// Small rules of the meeting view that read only the meeting row.
import { storedTimeMs } from "../../db/time";
import type { MeetingRow } from "../types";
import { zonedFormatter } from "../../ui/LocalZone";

export const ERROR_TEXT_LIMIT = 500;

/** Long error texts are cut to 497 characters and "...". */
export const clipError = (text: string): string => (text.length > ERROR_TEXT_LIMIT ? `${text.slice(0, 497)}...` : text);

/** Whether retrying can help a failed meeting. */
export function retryHelps(meeting: Pick<MeetingRow, "error" | "audio_bytes">): boolean {
  const error = meeting.error ?? "";
  if (error === "") return true;
  if (error.startsWith("Recording produced no audio (")) return false;
  if (error.startsWith("could not stat ") || error.startsWith("track finalization failed: ") || / track wrote \d+ frames but the file is 0 bytes$/.test(error)) {
    return meeting.audio_bytes > 0;
  }
  return true;
}

export interface JobState {
  active: boolean;
  queued: boolean;
}

/** Retry and delete are allowed for finished meetings and for processing that is not running. */
export function retryAllowed(meeting: Pick<MeetingRow, "status">, runtimeIdle: boolean, job: JobState): boolean {
  if (meeting.status === "ready" || meeting.status === "error") return true;
  return meeting.status === "processing" && runtimeIdle && !job.active && !job.queued;
}

export const deleteAllowed = (meeting: Pick<MeetingRow, "status">, runtimeIdle: boolean, job: JobState): boolean =>
  meeting.status === "discarded" || retryAllowed(meeting, runtimeIdle, job);

const shortDate = zonedFormatter(() => new Intl.DateTimeFormat("en-US", { month: "short", day: "numeric" }));

export const summaryDate = (iso: string): string => {
  const date = new Date(storedTimeMs(iso));
  return Number.isNaN(date.getTime()) ? "" : shortDate().format(date);
};

export function voiceCount(segments: ReadonlyArray<{ track: string; speaker_id: number | null; diar_label: string | null }>): number {
  const voices = new Set<string>();
  for (const segment of segments) {
    if (segment.track === "mic") voices.add("me");
    else if (segment.speaker_id !== null) voices.add(`speaker:${segment.speaker_id}`);
    else voices.add(`label:${segment.diar_label ?? ""}`);
  }
  return voices.size;
}
