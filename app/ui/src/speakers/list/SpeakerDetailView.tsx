// One speaker's page: statistics, the meetings they appear in, and what can be done to the
// speaker as a whole: rename, edit details, merge into another, split meetings off, delete.
import { useId, useMemo, useRef, useState, type ReactNode, type RefObject } from "react";
import { errorText } from "../../shared/errors";
import { deleteSpeaker, mergeSpeakers, splitSpeaker, updateSpeaker, type SpeakerDetail } from "../SpeakerDirectory";
import { useCommand, useRegistry } from "../../shortcuts/ShortcutContext";
import { Button } from "../../ui/Button";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { ErrorText } from "../../ui/ErrorText";
import { FormActions } from "../../ui/FormActions";
import type { ListMemory } from "../../ui/ListMemory";
import { ListRow } from "../../ui/ListRow";
import { ModalShell } from "../../ui/ModalShell";
import { TextField } from "../../ui/TextField";
import { dayLabel, formatClockTime } from "../../ui/TimeFormat";
import { useTimeFormat } from "../../ui/TimeFormatContext";
import { Tooltip } from "../../ui/Tooltip";
import { useListCursor } from "../../ui/useListCursor";
import { SpeakerPicker, type PickedSpeaker } from "./SpeakerPicker";
import { median } from "./SpeakersModel";
import "./SpeakersView.css";

export interface SpeakerDetailViewProps {
  detail: SpeakerDetail;
  memory: ListMemory;
  onBack(): void;
  onOpenMeeting(meetingId: number): void;
  /** Runs after a change, with the meetings whose files must be rewritten and the speaker to show next. */
  onChanged(affectedMeetings: readonly number[], showSpeaker?: number): Promise<void>;
}

type Dialog = "rename" | "edit" | "merge" | "split";
type Confirmation = { kind: "merge"; target: PickedSpeaker } | { kind: "split" } | { kind: "delete" };

const aliasLines = (text: string) => text.split(/\r?\n/);

export function SpeakerDetailView({ detail, memory, onBack, onOpenMeeting, onChanged }: SpeakerDetailViewProps) {
  const registry = useRegistry();
  const timeFormat = useTimeFormat();
  const nameId = useId();
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [name, setName] = useState(detail.display_name);
  const [aliases, setAliases] = useState(detail.aliases.join("\n"));
  const [notes, setNotes] = useState(detail.notes);
  const [moving, setMoving] = useState<ReadonlySet<number>>(new Set());
  const [target, setTarget] = useState<PickedSpeaker | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const ids = useMemo(() => detail.meetings.map((meeting) => meeting.id), [detail.meetings]);
  const cursor = useListCursor({ ids, listKey: `speaker:${detail.id}`, registry, memory, onOpen: onOpenMeeting });
  const inMeetings = detail.meetings.length > 0;
  const idle = dialog === null && !busy;
  const firstField = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  const pickerField = useRef<HTMLInputElement>(null);

  /** Runs a change; a refusal stays in the dialog or confirmation that asked for it. */
  const run = async (action: () => Promise<{ affected: readonly number[]; show?: number }>) => {
    setBusy(true);
    setError(null);
    try {
      const { affected, show } = await action();
      setConfirmation(null);
      setDialog(null);
      await onChanged(affected, show);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };
  const open = (next: Dialog) => {
    setError(null);
    setName(detail.display_name);
    setAliases(detail.aliases.join("\n"));
    setNotes(detail.notes);
    setMoving(new Set());
    setTarget(null);
    setConfirmation(null);
    setDialog(next);
  };
  const close = () => {
    setDialog(null);
    setConfirmation(null);
    setError(null);
  };
  const ask = (next: Confirmation) => {
    setError(null);
    setConfirmation(next);
  };
  const update = (input: { displayName: string; aliases: readonly string[]; notes: string }) =>
    void run(async () => ({ affected: await updateSpeaker(detail.id, input) }));

  useCommand("speaker.rename", { run: () => open("rename"), isAvailable: () => idle });
  useCommand("speaker.edit-details", { run: () => open("edit"), isAvailable: () => idle });
  useCommand("speaker.merge", { run: () => open("merge"), isAvailable: () => idle });
  useCommand("speaker.split", { run: () => open("split"), isAvailable: () => idle });
  useCommand("speaker.delete", { run: () => ask({ kind: "delete" }), isAvailable: () => idle && confirmation === null && !inMeetings });
  useCommand("navigation.back", { run: onBack, isAvailable: () => dialog === null && confirmation === null });
  useCommand("overlay.dismiss", { run: onBack }, dialog === null && confirmation === null);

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
          <Button size="sm" onClick={() => open("edit")}>
            Edit details
          </Button>
          <Button size="sm" onClick={() => open("merge")}>
            Merge into...
          </Button>
          <Button size="sm" onClick={() => open("split")}>
            Split...
          </Button>
          <Tooltip label={inMeetings ? "Merge this speaker before deleting because they appear in meetings." : "Delete"}>
            <Button size="sm" variant="destructive" disabled={inMeetings} onClick={() => ask({ kind: "delete" })}>
              Delete
            </Button>
          </Tooltip>
        </span>
      </div>
      {error && dialog === null && confirmation === null ? <ErrorText>{error}</ErrorText> : null}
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
        <SpeakerForm title="Rename speaker" busy={busy} error={error} initialFocus={firstField} onClose={close} onSubmit={() => update({ displayName: name.trim(), aliases: detail.aliases, notes: detail.notes })}>
          <TextField ref={firstField} id={nameId} label="Name" value={name} onChange={(event) => setName(event.target.value)} />
        </SpeakerForm>
      ) : null}
      {dialog === "edit" ? (
        <SpeakerForm title="Edit speaker details" busy={busy} error={error} initialFocus={firstField} onClose={close} onSubmit={() => update({ displayName: detail.display_name, aliases: aliasLines(aliases), notes })}>
          <TextField id={`${nameId}-aliases`} as="textarea" label="Aliases, one per line" rows={4} value={aliases} onChange={(event) => setAliases(event.target.value)} ref={firstField} />
          <TextField id={`${nameId}-notes`} as="textarea" label="Notes" rows={4} value={notes} onChange={(event) => setNotes(event.target.value)} />
        </SpeakerForm>
      ) : null}
      {dialog === "merge" ? (
        <ModalShell ariaLabel="Merge into..." registry={registry} busy={busy} onDismiss={close} initialFocus={pickerField} panelClassName="modal-panel speaker-form">
          <h2>Merge into...</h2>
          <SpeakerPicker exclude={[detail.id]} allowCreate={false} fieldRef={pickerField} onChoose={(picked) => ask({ kind: "merge", target: picked })} />
          {error && confirmation === null ? <ErrorText>{error}</ErrorText> : null}
          <div className="form-actions">
            <Button disabled={busy} onClick={close}>
              Cancel
            </Button>
          </div>
        </ModalShell>
      ) : null}
      {dialog === "split" ? (
        <SplitDialog
          detail={detail}
          moving={moving}
          onMovingChange={setMoving}
          target={target}
          onTarget={setTarget}
          busy={busy}
          error={confirmation === null ? error : null}
          onSplit={() => ask({ kind: "split" })}
          onClose={close}
        />
      ) : null}
      {confirmation?.kind === "merge" ? (
        <ConfirmDialog
          title="Merge speakers?"
          body={`This speaker's segments, voiceprints and history will move to ${confirmation.target.name || "the selected speaker"} and this speaker will be removed.`}
          confirmLabel="Merge"
          busy={busy}
          error={error}
          registry={registry}
          onConfirm={() => {
            const kept = confirmation.target.choice as number;
            void run(async () => ({ affected: await mergeSpeakers(kept, detail.id), show: kept }));
          }}
          onCancel={() => setConfirmation(null)}
        />
      ) : null}
      {confirmation?.kind === "split" && target ? (
        <ConfirmDialog
          title="Split speaker?"
          body="The selected meetings will move to the chosen speaker."
          confirmLabel="Split"
          busy={busy}
          error={error}
          registry={registry}
          onConfirm={() => void run(async () => ({ affected: (await splitSpeaker(detail.id, [...moving], target.choice)).meetingIds }))}
          onCancel={() => setConfirmation(null)}
        />
      ) : null}
      {confirmation?.kind === "delete" ? (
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
              return { affected: [] };
            })
          }
          onCancel={() => setConfirmation(null)}
        />
      ) : null}
    </div>
  );
}

interface SpeakerFormProps {
  title: string;
  busy: boolean;
  error: string | null;
  initialFocus: RefObject<HTMLElement | null>;
  onClose(): void;
  onSubmit(): void;
  children: ReactNode;
}

function SpeakerForm(props: SpeakerFormProps) {
  const registry = useRegistry();
  return (
    <ModalShell ariaLabel={props.title} registry={registry} busy={props.busy} onDismiss={props.onClose} initialFocus={props.initialFocus}>
      <form
        className="speaker-form"
        onSubmit={(event) => {
          event.preventDefault();
          props.onSubmit();
        }}
      >
        <h2>{props.title}</h2>
        {props.children}
        {props.error ? <ErrorText>{props.error}</ErrorText> : null}
        <FormActions busy={props.busy} onCancel={props.onClose} />
      </form>
    </ModalShell>
  );
}

interface SplitDialogProps {
  detail: SpeakerDetail;
  moving: ReadonlySet<number>;
  onMovingChange(moving: ReadonlySet<number>): void;
  target: PickedSpeaker | null;
  onTarget(target: PickedSpeaker): void;
  busy: boolean;
  error: string | null;
  onSplit(): void;
  onClose(): void;
}

function SplitDialog({ detail, moving, onMovingChange, target, onTarget, busy, error, onSplit, onClose }: SplitDialogProps) {
  const registry = useRegistry();
  const groupId = useId();
  const first = useRef<HTMLInputElement>(null);
  const toggle = (meetingId: number, on: boolean) => {
    const next = new Set(moving);
    if (on) next.add(meetingId);
    else next.delete(meetingId);
    onMovingChange(next);
  };
  return (
    <ModalShell ariaLabel="Split meetings" registry={registry} busy={busy} onDismiss={onClose} initialFocus={first} panelClassName="modal-panel speaker-form">
      <h2>Split meetings</h2>
      <p id={groupId} className="ui-text-field-label">
        Meetings to move
      </p>
      <div role="group" className="speaker-split-meetings" aria-labelledby={groupId}>
        {detail.meetings.map((meeting, index) => (
          <label key={meeting.id} className="ui-checklist-item">
            <input
              ref={index === 0 ? first : undefined}
              type="checkbox"
              className="checkbox"
              checked={moving.has(meeting.id)}
              disabled={busy}
              onChange={(event) => toggle(meeting.id, event.currentTarget.checked)}
            />
            {meeting.title}
          </label>
        ))}
      </div>
      <SpeakerPicker exclude={[detail.id]} allowCreate onChoose={onTarget} />
      {target ? <p className="speaker-split-target">{typeof target.choice === "number" ? `Move to: ${target.name}` : `Move to new speaker: ${target.name}`}</p> : null}
      {error ? <ErrorText>{error}</ErrorText> : null}
      <div className="form-actions">
        <Button disabled={busy} onClick={onClose}>
          Cancel
        </Button>
        <Button variant="primary" disabled={busy || moving.size === 0 || target === null} onClick={onSplit}>
          Split
        </Button>
      </div>
    </ModalShell>
  );
}
