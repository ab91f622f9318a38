// A dictionary rule's two fields: what the recogniser heard and what it should be.
import { useEffect, useId, useState, type FormEvent } from "react";
import { errorText } from "../../shared/errors";
import { Button } from "../../ui/Button";
import { ErrorText } from "../../ui/ErrorText";
import { HelpText } from "../../ui/HelpText";

export interface DictionaryRuleFormProps {
  rule?: { source: string; replacement: string } | null;
  initialText?: string;
  error?: string | null;
  busy: boolean;
  onSave(source: string, replacement: string): Promise<void> | void;
  onCancel(): void;
}

export function DictionaryRuleForm({ rule, initialText = "", error, busy, onSave, onCancel }: DictionaryRuleFormProps) {
  const helpId = useId();
  const [source, setSource] = useState(rule?.source ?? initialText);
  const [replacement, setReplacement] = useState(rule?.replacement ?? "");
  const [own, setOwn] = useState<string | null>(null);
  useEffect(() => {
    setSource(rule?.source ?? initialText);
    setReplacement(rule?.replacement ?? "");
  }, [rule, initialText]);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setOwn(null);
    try {
      await onSave(source, replacement);
    } catch (failure) {
      setOwn(errorText(failure));
    }
  };
  const shown = error ?? own;
  return (
    <form className="dictionary-rule-form" onSubmit={submit}>
      <div className="modal-fields">
        <div>
          <label className="ui-text-field-label" htmlFor="rule-heard-as">
            Heard as
          </label>
          <input id="rule-heard-as" className="ui-text-field" value={source} disabled={busy} aria-describedby={helpId} onChange={(event) => setSource(event.currentTarget.value)} />
        </div>
        <div>
          <label className="ui-text-field-label" htmlFor="rule-should-be">
            Should be
          </label>
          <input id="rule-should-be" className="ui-text-field" value={replacement} disabled={busy} aria-describedby={helpId} onChange={(event) => setReplacement(event.currentTarget.value)} />
        </div>
      </div>
      <HelpText id={helpId}>For ambiguous words, include surrounding words in both fields.</HelpText>
      {shown ? <ErrorText>{shown}</ErrorText> : null}
      <div className="modal-footer">
        <span className="modal-footer-hint">Esc closes without changes</span>
        <Button onClick={onCancel} disabled={busy}>
          Cancel
        </Button>
        <Button type="submit" variant="primary" disabled={busy}>
          {busy ? "Saving…" : "Save rule"}
        </Button>
      </div>
    </form>
  );
}
