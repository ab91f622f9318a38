// Correcting selected words: one occurrence or all of them, optionally as a rule for every
// meeting.
import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import type { CommandRegistry } from "../../shortcuts/CommandRegistry";
import { Button } from "../../ui/Button";
import { ErrorText } from "../../ui/ErrorText";
import { HelpText } from "../../ui/HelpText";
import { Icon } from "../../ui/Icon";
import type { Rect } from "../../ui/Placement";
import { Switch } from "../../ui/Switch";
import { Tooltip } from "../../ui/Tooltip";
import { PopoverDialog } from "./PopoverDialog";
import "./CorrectionEditor.css";

export type CorrectionScope = "occurrence" | "meeting";

/** The refusal for a replacement, or null when it may be saved. */
export function replacementProblem(replacement: string, selected: string): string | null {
  const text = replacement.normalize("NFC").trim();
  if (text === "") return "Replacement cannot be blank.";
  if (/[\t\r\n]/.test(text)) return "Replacement cannot contain tabs or newlines.";
  if (text === selected.normalize("NFC").trim()) return "Replacement is unchanged.";
  return null;
}

export interface CorrectionEditorProps {
  rect: Rect;
  selectedText: string;
  occurrences: number;
  registry: CommandRegistry | null;
  saving: boolean;
  error: string | null;
  onSave(replacement: string, scope: CorrectionScope, addToDictionary: boolean): void;
  onClose(): void;
}

export function CorrectionEditor({ rect, selectedText, occurrences, registry, saving, error, onSave, onClose }: CorrectionEditorProps) {
  const headingId = useId();
  const [value, setValue] = useState(selectedText);
  const [dictionary, setDictionary] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  // A save that ended in an error gives the field back for another try.
  const wasSaving = useRef(saving);
  useEffect(() => {
    if (wasSaving.current && !saving && error) field.current?.focus({ preventScroll: true });
    wasSaving.current = saving;
  }, [saving, error]);
  const submit = (scope: CorrectionScope) => {
    const refusal = replacementProblem(value, selectedText);
    setProblem(refusal);
    if (refusal === null) onSave(value.normalize("NFC").trim(), scope, dictionary);
  };
  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    submit("occurrence");
  };
  const shownError = problem ?? error;
  return (
    <PopoverDialog anchor={rect} labelledBy={headingId} ariaLabel="Correct transcript text" registry={registry} busy={saving} initialFocus={field} onDismiss={onClose}>
      <form onSubmit={onSubmit} aria-label="Correct transcript text">
        <h2 id={headingId} title={`Correct "${selectedText}"`}>
          Correct "{selectedText}"
        </h2>
        <label htmlFor="correction-replacement" className="visually-hidden">
          Replacement text
        </label>
        <input
          id="correction-replacement"
          ref={field}
          className="ui-text-field"
          value={value}
          readOnly={saving}
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          spellCheck={false}
          onFocus={(event) => event.currentTarget.select()}
          onChange={(event) => setValue(event.currentTarget.value)}
        />
        <div className="correction-dictionary">
          <Switch checked={dictionary} onChange={setDictionary} label="Add to dictionary" disabled={saving} />
          <span>Add to dictionary</span>
          <Tooltip label="Also saves a dictionary rule. It applies to existing and future transcripts in all meetings.">
            <Button variant="ghost" size="sm" iconOnly aria-label="About adding to the dictionary">
              <Icon name="info" />
            </Button>
          </Tooltip>
        </div>
        {dictionary ? <HelpText>Saves a rule for every meeting, past and future.</HelpText> : null}
        {shownError ? <ErrorText>{shownError}</ErrorText> : null}
        <div className="modal-footer">
          <Button onClick={onClose} disabled={saving}>
            Cancel
          </Button>
          <Button
            aria-label={`Correct all, ${occurrences} ${occurrences === 1 ? "occurrence" : "occurrences"}`}
            disabled={saving || occurrences < 2}
            onClick={() => submit("meeting")}
          >
            Correct all {occurrences}
          </Button>
          <Button type="submit" variant="primary" disabled={saving}>
            Correct
          </Button>
        </div>
      </form>
    </PopoverDialog>
  );
}
