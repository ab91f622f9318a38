// One speaker's page: statistics, the meetings they appear in, rename and delete.
import { useId, useMemo, useState } from "react";
import { errorText } from "../db/errors";
import { deleteSpeaker, updateSpeaker, type SpeakerDetail } from "../speakers/SpeakerDirectory";
import { useCommand, useRegistry } from "../shortcuts/ShortcutContext";
import { Button } from "../ui/Button";
import { ConfirmDialog } from "../ui/ConfirmDialog";
import { ErrorText } from "../ui/ErrorText";
import { FormActions } from "../ui/FormActions";
import type { ListMemory } from "../ui/ListMemory";
import { ListRow } from "../ui/ListRow";
import { ModalShell } from "../ui/ModalShell";
import { TextField } from "../ui/TextField";
import { dayLabel, formatClockTime } from "../ui/TimeFormat";
import { useTimeFormat } from "../ui/TimeFormatContext";
import { Tooltip } from "../ui/Tooltip";
import { useListCursor } from "../ui/useListCursor";
import { median } from "./SpeakersModel";
import "./SpeakersView.css";

export interface SpeakerDetailViewProps {
  detail: SpeakerDetail;
  memory: ListMemory;
  onBack(): void;
  onOpenMeeting(meetingId: number): void;
  /** Runs after a change, with the meetings whose files must be rewritten. */
  onChanged(affectedMeetings: readonly number[]): Promise<void>;
}

export function SpeakerDetailView({ detail, memory, onBack, onOpenMeeting, onChanged }: SpeakerDetailViewProps) {
  const registry = useRegistry();
  const timeFormat = useTimeFormat();
  const nameId = useId();
  const [dialog, setDialog] = useState<"rename" | "delete" | null>(null);
  const [name, setName] = useState(detail.display_name);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const ids = useMemo(() => detail.meetings.map((meeting) => meeting.id), [detail.meetings]);
  const cursor = useListCursor({ ids, listKey: `speaker:${detail.id}`, registry, memory, onOpen: onOpenMeeting });
  const inMeetings = detail.meetings.length > 0;

  const run = async (action: () => Promise<readonly number[]>) => {
    setBusy(true);
    setError(null);
    try {
      const affected = await action();
      setDialog(null);
      await onChanged(affected);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };
  const open = (next: "rename" | "delete") => {
    setError(null);
    setName(detail.display_name);
    setDialog(next);
  };

  useCommand("speaker.rename", { run: () => open("rename"), isAvailable: () => dialog === null && !busy });
  useCommand("speaker.delete", { run: () => open("delete"), isAvailable: () => dialog === null && !busy && !inMeetings });
  useCommand("navigation.back", { run: onBack, isAvailable: () => dialog === null });
  useCommand("overlay.dismiss", { run: onBack }, dialog === null);

  const middle = median(detail.auto_scores);
  const lowest = detail.auto_scores.length > 0 ? Math.min(...detail.auto_scores) : null;
  const corrected = detail.auto_assignment_count > 0 ? Math.round((detail.correction_count / detail.auto_assignment_count) * 100) : 0;

  return (
    <div className="speaker-page">
      <div className="speaker-top-bar" data-drag-region="">
        <Button variant="ghost" size="sm" onClick={onBack}>
          Speakers
        </Button>
        <span aria-hidden="true">›</span>
        <h1>{detail.display_name}</h1>
        <span className="speaker-meta">
          {detail.meeting_count} {detail.meeting_count === 1 ? "meeting" : "meetings"}
        </span>
        <span className="speaker-actions">
          <Button size="sm" onClick={() => open("rename")}>
            Rename
          </Button>
          <Tooltip label={inMeetings ? "Merge this speaker before deleting because they appear in meetings." : "Delete"}>
            <Button size="sm" variant="destructive" disabled={inMeetings} onClick={() => open("delete")}>
              Delete
            </Button>
          </Tooltip>
        </span>
      </div>
      {error && dialog === null ? <ErrorText>{error}</ErrorText> : null}
      <dl className="speaker-stats">
        <dt>Trusted voiceprints</dt>
        <dd>{detail.trusted_voiceprint_count}</dd>
        <dt>median auto-match</dt>
        <dd>{middle === null ? "Not yet recognised" : middle.toFixed(2)}</dd>
        <dt>minimum auto-match</dt>
        <dd>{lowest === null ? "Not yet recognised" : lowest.toFixed(2)}</dd>
        <dt>corrected to auto</dt>
        <dd>{corrected} %</dd>
      </dl>
      <h2>Meetings</h2>
      <div className="speaker-meetings" role="table" aria-label={`Meetings for ${detail.display_name}`}>
        {detail.meetings.map((meeting) => (
          <ListRow
            key={meeting.id}
            className={cursor.cursor === meeting.id ? "speaker-row cursor" : "speaker-row"}
            wrapperProps={{ role: "row" }}
            rowProps={{ ...cursor.rowProps(meeting.id), "aria-label": `Open ${meeting.title}` }}
            onOpen={() => onOpenMeeting(meeting.id)}
          >
            <span role="cell" className="cell-name">
              {meeting.title}
            </span>
            <span role="cell">
              {dayLabel(meeting.started_at)} {formatClockTime(meeting.started_at, timeFormat)}
            </span>
          </ListRow>
        ))}
      </div>
      {dialog === "rename" ? (
        <ModalShell ariaLabel="Rename speaker" registry={registry} busy={busy} onDismiss={() => setDialog(null)}>
          <form
            className="speaker-form"
            onSubmit={(event) => {
              event.preventDefault();
              void run(() => updateSpeaker(detail.id, { displayName: name, aliases: detail.aliases, notes: detail.notes }));
            }}
          >
            <h2>Rename speaker</h2>
            <TextField id={nameId} label="Name" value={name} onChange={(event) => setName(event.target.value)} autoFocus />
            {error ? <ErrorText>{error}</ErrorText> : null}
            <FormActions busy={busy} onCancel={() => setDialog(null)} />
          </form>
        </ModalShell>
      ) : null}
      {dialog === "delete" ? (
        <ConfirmDialog
          title="Delete speaker?"
          body="This removes the speaker and their stored voiceprints."
          confirmLabel="Delete"
          destructive
          busy={busy}
          error={error}
          registry={registry}
          onConfirm={() =>
            void run(async () => {
              await deleteSpeaker(detail.id);
              onBack();
              return [];
            })
          }
          onCancel={() => setDialog(null)}
        />
      ) : null}
    </div>
  );
}
