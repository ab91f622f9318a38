// What opens over the meeting screen, one at a time: the correction and dictionary editors
// at a selection, the speaker editor, the deleted text, and the retry and delete questions.
import type { Dispatch, RefObject } from "react";
import type { PlaybackClient, PlaybackSnapshot } from "../../engine/PlaybackClient";
import type { MeetingRow, SpeakerRow } from "../types";
import type { useRegistry } from "../../shortcuts/ShortcutContext";
import { previewWindow } from "../../speakers/editor/SpeakerChoices";
import { SpeakerEditor } from "../../speakers/editor/SpeakerEditor";
import type { speakerColorSlots } from "../../transcript/SpeakerColors";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { CorrectionEditor } from "./CorrectionEditor";
import { DeletedTextDialog } from "./DeletedTextDialog";
import { DictionaryDialog } from "./DictionaryDialog";
import type { MeetingDetailAction, MeetingDetailState } from "./MeetingDetailReducer";
import type { MeetingData } from "./useMeetingData";
import type { TranscriptEditActions } from "./useTranscriptEdits";

export interface MeetingOverlaysProps {
  state: MeetingDetailState;
  dispatch: Dispatch<MeetingDetailAction>;
  meetingId: number;
  meeting: MeetingRow | null;
  data: MeetingData | null;
  speakers: SpeakerRow[];
  slots: ReturnType<typeof speakerColorSlots>;
  registry: ReturnType<typeof useRegistry>;
  playbackBlocked: boolean;
  snapshot: PlaybackSnapshot;
  client: RefObject<PlaybackClient | null>;
  menuButton: RefObject<HTMLButtonElement | null>;
  edits: TranscriptEditActions;
  setError(message: string | null): void;
  onRetry(): void;
  onDelete(): void;
}

export function MeetingOverlays(props: MeetingOverlaysProps) {
  const { state, dispatch, data, meeting, registry, edits, playbackBlocked, snapshot, client } = props;
  const { overlay, overlayError, busy } = state;
  const closeOverlay = () => dispatch({ type: "overlay_close" });
  const closeToMenu = () => {
    closeOverlay();
    props.menuButton.current?.focus();
  };
  switch (overlay.kind) {
    case "correct":
      return (
        <CorrectionEditor
          rect={overlay.selection.rect}
          selectedText={overlay.selection.text}
          occurrences={overlay.occurrences}
          registry={registry}
          saving={busy}
          error={overlayError}
          onSave={edits.saveCorrection}
          onClose={() => edits.closeTextEditor(overlay.opener, overlay.selection.startSegmentId, false)}
        />
      );
    case "dictionary":
      return (
        <DictionaryDialog
          rect={overlay.selection.rect}
          selectedText={overlay.selection.text}
          registry={registry}
          saving={busy}
          error={overlayError}
          onSave={edits.saveDictionary}
          onClose={() => edits.closeTextEditor(overlay.opener, overlay.selection.startSegmentId, false)}
        />
      );
    case "speaker":
      return data ? (
        <SpeakerEditor
          meetingId={props.meetingId}
          target={overlay.target}
          segments={data.detail.segments}
          speakers={props.speakers}
          slots={props.slots}
          registry={registry}
          busy={busy}
          playbackBlocked={playbackBlocked}
          preview={{ playing: snapshot.preview, elapsed: snapshot.currentTimeS - overlay.target.segment.start }}
          onListen={() => {
            if (playbackBlocked) return;
            if (snapshot.preview) void client.current?.toggle().catch(() => undefined);
            else {
              const window = previewWindow(overlay.target.segment);
              void client.current?.playPreview(window.from, window.until).catch(() => undefined);
            }
          }}
          onSave={edits.saveSpeaker(overlay.target)}
          onUnassign={edits.unassign(overlay.target)}
          onClose={edits.closeSpeakerEditor}
          onError={props.setError}
        />
      ) : null;
    case "deleted":
      return data ? (
        <DeletedTextDialog
          segments={data.deleted.segments}
          speakers={props.speakers}
          registry={registry}
          busy={busy}
          error={overlayError}
          onRestore={(segment) => edits.restore([segment.id], segment.id, true)}
          onClose={closeToMenu}
        />
      ) : null;
    case "retry":
      return meeting ? (
        <ConfirmDialog
          title={`Retry transcription for “${meeting.title}”?`}
          body="Segments you have not confirmed are re-diarized and their labels reset. Confirmed speaker assignments, the audio and the title are kept."
          confirmLabel="Retry"
          busy={busy}
          error={overlayError}
          registry={registry}
          onConfirm={props.onRetry}
          onCancel={closeToMenu}
        >
          <label className="retry-speakers">
            Speakers other than you (optional)
            <input
              type="number"
              min={1}
              max={12}
              step={1}
              value={state.expected}
              onChange={(event) => dispatch({ type: "expected", value: event.target.value })}
            />
          </label>
          <p className="ui-help-text">Retry runs the same steps on the same audio, so it gives the same speakers unless you enter a number above.</p>
        </ConfirmDialog>
      ) : null;
    case "delete":
      return meeting ? (
        <ConfirmDialog
          title={`Delete “${meeting.title}”?`}
          body="This removes the meeting folder, its markdown export, and its database rows."
          confirmLabel="Delete"
          destructive
          busy={busy}
          error={overlayError}
          registry={registry}
          onConfirm={props.onDelete}
          onCancel={closeOverlay}
        />
      ) : null;
    case "none":
      return null;
  }
}
