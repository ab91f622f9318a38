// The dialog that renames a meeting from the list.
import { useEffect, useId, useRef, useState } from "react";
import { errorText } from "../../shared/errors";
import type { MeetingRow } from "../types";
import { useRegistry } from "../../shortcuts/ShortcutContext";
import { ErrorText } from "../../ui/ErrorText";
import { FormActions } from "../../ui/FormActions";
import { ModalShell } from "../../ui/ModalShell";
import { TextField } from "../../ui/TextField";

export interface RenameMeetingDialogProps {
  meeting: Pick<MeetingRow, "id" | "title">;
  onSave(title: string): Promise<void>;
  onClose(): void;
}

export function RenameMeetingDialog({ meeting, onSave, onClose }: RenameMeetingDialogProps) {
  const registry = useRegistry();
  const headingId = useId();
  const fieldId = useId();
  const field = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  const [title, setTitle] = useState(meeting.title);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => field.current?.select(), []);

  const save = async () => {
    const trimmed = title.trim();
    if (busy) return;
    if (trimmed === "" || trimmed === meeting.title) {
      onClose();
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await onSave(trimmed);
      onClose();
    } catch (failure) {
      setError(`Could not rename the meeting. ${errorText(failure)}`);
      setBusy(false);
    }
  };

  return (
    <ModalShell
      labelledBy={headingId}
      registry={registry}
      busy={busy}
      onDismiss={onClose}
      initialFocus={field}
    >
      <form
        className="rename-form"
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <h2 id={headingId}>Rename meeting</h2>
        <TextField ref={field} id={fieldId} label="Title" value={title} onChange={(event) => setTitle(event.target.value)} />
        {error ? <ErrorText>{error}</ErrorText> : null}
        <FormActions busy={busy} onCancel={onClose} />
      </form>
    </ModalShell>
  );
}
