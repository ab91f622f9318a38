// What stands in for the transcript while the meeting is being transcribed, waits for
// its turn, or was left in processing by a job that no longer runs.
import type { ProgressEntry } from "../../recording/ProcessingProgress";
import { processingStageLabel } from "../list/MeetingStatus";

/** Whether the meeting is being processed or waits its turn, and how far it has come. */
export interface ProcessingState {
  active: boolean;
  queued: boolean;
  progress: ProgressEntry | null;
}

export function ProcessingPanel({ processing }: { processing: ProcessingState }) {
  const stage = processingStageLabel(processing.progress, processing.queued);
  return (
    <div className="meeting-processing" role="status">
      {processing.active ? (
        <>
          <span className="spinner" aria-hidden="true" />
          <p>Transcribing…</p>
          <p>{stage.text}</p>
        </>
      ) : processing.queued ? (
        <>
          <p>Transcription queued.</p>
          <p>It will start when the current job finishes.</p>
        </>
      ) : (
        <>
          <p>Processing is not running.</p>
          <p>Retry transcription or delete this meeting.</p>
        </>
      )}
    </div>
  );
}
