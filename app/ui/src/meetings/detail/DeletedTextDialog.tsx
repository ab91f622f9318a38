// Everything deleted or hidden in a meeting, each piece with a Restore button.
import { useId } from "react";
import type { SegmentRow, SpeakerRow } from "../types";
import { speakerName } from "../MeetingStore";
import type { CommandRegistry } from "../../shortcuts/CommandRegistry";
import { Button } from "../../ui/Button";
import { ErrorText } from "../../ui/ErrorText";
import { ModalShell } from "../../ui/ModalShell";
import { clockOf } from "../../ui/TimeFormat";

const hiddenReasons: Record<string, string> = {
  mic_silence: "Hidden as near-silent",
  echo: "Hidden as an echo of the call",
};

export interface DeletedTextDialogProps {
  segments: readonly SegmentRow[];
  speakers: ReadonlyArray<Pick<SpeakerRow, "id" | "display_name">>;
  registry: CommandRegistry | null;
  busy: boolean;
  error: string | null;
  onRestore(segment: SegmentRow): void;
  onClose(): void;
}

export function DeletedTextDialog({ segments, speakers, registry, busy, error, onRestore, onClose }: DeletedTextDialogProps) {
  const headingId = useId();
  const ordered = [...segments].sort((a, b) => a.start - b.start || a.id - b.id);
  return (
    <ModalShell labelledBy={headingId} registry={registry} busy={busy} onDismiss={onClose} panelClassName="modal-panel modal-form deleted-text-dialog">
      <h2 id={headingId}>Deleted text</h2>
      {ordered.length === 0 ? (
        <p className="deleted-text-empty">Nothing is deleted in this meeting.</p>
      ) : (
        <>
          <p className="deleted-text-note">Restore puts the words back in the transcript and in exports. The audio was never changed.</p>
          <ul className="deleted-text-list">
            {ordered.map((segment) => {
              const text = segment.text ?? "";
              return (
                <li key={segment.id} className="deleted-text-row">
                  <div className="deleted-text-meta">
                    <strong>{segment.track === "mic" ? "Me" : speakerName(segment, speakers)}</strong>
                    <span className="mono">{clockOf(segment.start)}</span>
                    {segment.suppression_reason ? <span className="deleted-text-reason">{hiddenReasons[segment.suppression_reason]}</span> : null}
                  </div>
                  <p className="deleted-text-body">{text}</p>
                  <Button size="sm" disabled={busy} aria-label={text ? `Restore ${text}` : "Restore deleted text"} onClick={() => onRestore(segment)}>
                    Restore
                  </Button>
                </li>
              );
            })}
          </ul>
        </>
      )}
      {error ? <ErrorText>{error}</ErrorText> : null}
      <div className="modal-footer">
        <Button
          onClick={() => {
            const action = registry?.action("overlay.dismiss");
            if (action) action.run();
            else onClose();
          }}
        >
          Close
        </Button>
      </div>
    </ModalShell>
  );
}
