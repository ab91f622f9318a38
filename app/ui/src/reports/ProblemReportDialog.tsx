import { useEffect, useId, useMemo, useRef, useSyncExternalStore, type FormEvent, type ReactNode } from "react";
import { Button } from "../ui/Button";
import { ErrorText } from "../ui/ErrorText";
import { HelpText } from "../ui/HelpText";
import { ModalShell } from "../ui/ModalShell";
import { TextField } from "../ui/TextField";
import { EMAIL_MAX } from "./ProblemReport";
import {
  descriptionCounter,
  otherServerMessages,
  outcomeMessage,
  ProblemReportForm,
  serverMessages,
  submitLabel,
  systemInfoLine,
  type ProblemReportServices,
} from "./ProblemReportForm";
import { reportsEndpoint } from "./ReportService";
import "./ProblemReportDialog.css";

const FILES = ["debug.log", "settings.json"] as const;
/** Who reads reports at the maker; named in the disclosure before anything is sent. */
export const REPORT_READER = "the Tolvek maintainer";

export interface ProblemReportDialogProps {
  onClose: () => void;
  services?: ProblemReportServices;
}

export function ProblemReportDialog({ onClose, services }: ProblemReportDialogProps) {
  const form = useMemo(() => new ProblemReportForm(services), [services]);
  const state = useSyncExternalStore(
    (notify) => form.subscribe(notify),
    () => form.snapshot(),
  );
  const id = useId();
  const descriptionRef = useRef<HTMLTextAreaElement & HTMLInputElement>(null);
  const previewRef = useRef<HTMLElement>(null);
  const busy = state.preparing || state.sending;

  useEffect(() => void form.open(), [form]);
  useEffect(() => {
    if (state.prepared !== null) previewRef.current?.scrollIntoView?.({ block: "nearest" });
  }, [state.prepared]);

  const heading = `${id}-heading`;
  const shell = (children: ReactNode) => (
    <ModalShell labelledBy={heading} onDismiss={onClose} busy={busy} initialFocus={descriptionRef} panelClassName="modal-panel problem-report">
      {children}
    </ModalShell>
  );

  if (state.outcome?.kind === "success") {
    return shell(
      <div className="problem-report-sent">
        <h2 id={heading}>Report sent</h2>
        <p>
          Your report ID is {state.outcome.id}.{state.sentEmail !== null ? ` We'll reply to ${state.sentEmail}.` : ""}
        </p>
        <div className="problem-report-footer">
          <Button variant="primary" onClick={onClose}>
            Done
          </Button>
        </div>
      </div>,
    );
  }

  const counter = descriptionCounter(state.description);
  const message = outcomeMessage(state.outcome);
  const others = otherServerMessages(state.outcome);
  const descriptionErrors = [state.errors.description, serverMessages(state.outcome, "description")].filter((text) => text !== null);
  const emailErrors = [state.errors.email, serverMessages(state.outcome, "email")].filter((text) => text !== null);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    void form.send();
  };

  return shell(
    <form className="problem-report-form" onSubmit={submit} noValidate>
      <header>
        <h2 id={heading}>Report a problem</h2>
        <HelpText>Describe what happened. Review what Tolvek will send before you submit.</HelpText>
        {message !== null ? (
          <div className="problem-report-outcome" role="alert">
            <p>{message}</p>
            {others.map((line, index) => (
              <p key={index}>{line}</p>
            ))}
          </div>
        ) : null}
        {state.sending ? (
          <p className="problem-report-sending" role="status">
            <span className="problem-report-spinner" aria-hidden="true" />
            Sending report…
          </p>
        ) : null}
      </header>

      <div className="problem-report-field">
        <TextField
          as="textarea"
          id={`${id}-description`}
          ref={descriptionRef}
          label="Description"
          rows={4}
          value={state.description}
          onChange={(event) => form.setDescription(event.target.value)}
          errorId={descriptionErrors.length > 0 ? `${id}-description-error` : undefined}
        />
        <p className={counter.warning ? "problem-report-counter problem-report-counter-warning" : "problem-report-counter"}>{counter.text}</p>
        {descriptionErrors.length > 0 ? <ErrorText id={`${id}-description-error`}>{descriptionErrors.join(" ")}</ErrorText> : null}
      </div>

      <div className="problem-report-field">
        <TextField
          id={`${id}-email`}
          type="email"
          label="Email (optional)"
          maxLength={EMAIL_MAX}
          value={state.email}
          onChange={(event) => form.setEmail(event.target.value)}
          errorId={emailErrors.length > 0 ? `${id}-email-error` : undefined}
        />
        {emailErrors.length > 0 ? <ErrorText id={`${id}-email-error`}>{emailErrors.join(" ")}</ErrorText> : null}
      </div>

      <fieldset className="problem-report-choices" disabled={busy}>
        <legend>What to include</legend>
        <label className="problem-report-choice">
          <input type="checkbox" checked={state.includeSystemInfo} onChange={(event) => form.setIncludeSystemInfo(event.target.checked)} />
          <span>Include system info</span>
        </label>
        <HelpText>{systemInfoLine(state.metadata)}</HelpText>
        <label className="problem-report-choice">
          <input type="checkbox" checked={state.includeDiagnostics} onChange={(event) => form.setIncludeDiagnostics(event.target.checked)} />
          <span>Include diagnostics</span>
        </label>
        <HelpText>Redacted log and settings summary. Preview both files before sending.</HelpText>
      </fieldset>

      {state.includeDiagnostics ? (
        <section className="problem-report-preview" aria-label="Diagnostics preview" ref={previewRef}>
          <HelpText>{state.prepared !== null ? "Preview of the exact files to be uploaded" : "Preview the redacted files before sending."}</HelpText>
          <Button disabled={busy} onClick={() => void form.preview()}>
            {state.preparing ? "Preparing…" : state.prepared !== null ? "Refresh preview" : "Preview diagnostics"}
          </Button>
          {state.errors.diagnostics !== null ? <ErrorText>{state.errors.diagnostics}</ErrorText> : null}
          {state.prepared !== null
            ? FILES.map((name) => (
                <div key={name} className="problem-report-file">
                  <h3>{name}</h3>
                  <pre tabIndex={0} aria-label={`${name} full contents`}>
                    {state.prepared!.entries[name]}
                  </pre>
                </div>
              ))
            : null}
        </section>
      ) : null}

      <p className="problem-report-disclosure">
        When you click Send, the items you chose go to Tolvek's report service ({new URL(reportsEndpoint).host}), where {REPORT_READER}{" "}
        reads your report. Nothing is sent before that.
      </p>

      <footer className="problem-report-footer">
        <Button disabled={busy} onClick={onClose}>
          Cancel
        </Button>
        <Button type="submit" variant="primary" disabled={busy}>
          {submitLabel(state)}
        </Button>
      </footer>
    </form>,
  );
}
