// The labels and states a meeting's status shows as: fixed words, or the processing stage.
import type { ProgressEntry } from "../../recording/ProcessingProgress";
import type { MeetingRow } from "../types";
import type { StatusTagState } from "../../ui/StatusTagState";

export const meetingStatusLabels = {
  recording: "REC",
  paused: "PAUSED",
  processing: "PROCESSING",
  ready: "READY",
  error: "ERROR",
  discarded: "DISCARDED",
} as const;

export interface StageLabel {
  stage: string;
  fraction: number | null;
  text: string;
  fullStage: string;
  shortText: string;
}

const known: Record<string, [stage: string, text: string, short: string]> = {
  models: ["transcribe", "Loading models", "Loading"],
  resample: ["transcribe", "Preparing audio", "Preparing"],
  asr_mic: ["transcribe", "Transcribing you", "Transcribing"],
  asr_system: ["transcribe", "Transcribing the call", "Transcribing"],
  diarize: ["diarize", "Separating speakers", "Separating"],
  merge: ["merge", "Merging", "Merging"],
};

export function processingStageLabel(progress: ProgressEntry | null | undefined, queued: boolean): StageLabel {
  if (queued) return { stage: "queued", fraction: null, text: "Queued", fullStage: "Queued", shortText: "Queued" };
  const raw = progress?.fraction;
  const fraction = typeof raw === "number" && Number.isFinite(raw) ? Math.min(1, Math.max(0, raw)) : null;
  let label: Omit<StageLabel, "fraction">;
  if (!progress) {
    label = { stage: "transcribe", text: "Transcribing", fullStage: "Transcribing the call", shortText: "Transcribing" };
  } else if (progress.stage === "unknown") {
    label = { stage: "unknown", text: "Processing", fullStage: progress.rawStage || "Unknown stage", shortText: "Processing" };
  } else if (known[progress.stage]) {
    const [stage, text, shortText] = known[progress.stage];
    label = { stage, text, fullStage: text, shortText };
  } else {
    label = { stage: progress.stage, text: progress.stage, fullStage: progress.stage, shortText: progress.stage };
  }
  const text = fraction === null ? label.text : `${label.text} ${Math.round(fraction * 100)}%`;
  return { ...label, text, fraction };
}

export interface StatusPresentation {
  state: StatusTagState;
  /** What the tag shows. */
  label: string;
  /** The status label the list sorts by. */
  sortLabel: string;
  compactLabel?: string;
  accessibleLabel?: string;
  fraction?: number;
}

export function meetingStatus(
  meeting: Pick<MeetingRow, "status">,
  unassigned: number,
  progress: ProgressEntry | null | undefined,
): StatusPresentation {
  switch (meeting.status) {
    case "recording":
      return { state: "recording", label: meetingStatusLabels.recording, sortLabel: meetingStatusLabels.recording };
    case "paused":
      return { state: "paused", label: meetingStatusLabels.paused, sortLabel: meetingStatusLabels.paused };
    case "processing": {
      const stage = processingStageLabel(progress, false);
      const percent = Math.round((stage.fraction ?? 0) * 100);
      return {
        state: "processing",
        label: `${stage.shortText} ${percent}%`,
        sortLabel: stage.fraction === null ? `${stage.text} 0%` : stage.text,
        // In a narrow window the row's fill and the percentage tell it; the stage is in the tooltip.
        compactLabel: `${percent}%`,
        fraction: stage.fraction ?? 0,
        accessibleLabel: `${stage.fullStage} ${percent}%`,
      };
    }
    case "error":
      return { state: "failed", label: "FAILED", sortLabel: "FAILED" };
    case "ready":
      return unassigned > 0
        ? {
            state: "attention",
            label: `${unassigned} UNASSIGNED`,
            sortLabel: `${unassigned} UNASSIGNED`,
            compactLabel: String(unassigned),
            accessibleLabel: `${unassigned} unassigned`,
          }
        : { state: "ready", label: meetingStatusLabels.ready, sortLabel: meetingStatusLabels.ready };
    case "discarded":
      return { state: "discarded", label: meetingStatusLabels.discarded, sortLabel: meetingStatusLabels.discarded };
    default:
      return { state: "neutral", label: "-", sortLabel: "-" };
  }
}
