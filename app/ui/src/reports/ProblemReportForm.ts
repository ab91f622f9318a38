// The state behind the problem-report dialog: what the user typed and chose, the previewed
// diagnostics, and the outcome of the last send. Nothing is sent until `send`, and only
// diagnostics the user has seen (prepared after the last edit) are attached.
import { prepareDiagnostics, zipDiagnostics, type PreparedDiagnostics } from "../diagnostics/DiagnosticsBundle";
import { loadSystemMetadata, unavailableMetadata, type SystemMetadata } from "../diagnostics/SystemMetadata";
import { codePoints, descriptionError, DESCRIPTION_MAX, emailError, sendProblemReport, type ProblemReport, type ReportOutcome } from "./ProblemReport";

export const DIAGNOSTICS_NOT_PREVIEWED = "Preview diagnostics before sending, or turn them off.";
export const DIAGNOSTICS_FAILED = "Diagnostics could not be prepared. You can turn them off and send the report without them.";
export const COUNTER_WARNING_FROM = 4500;

export interface FieldErrors {
  description: string | null;
  email: string | null;
  diagnostics: string | null;
}

export interface ProblemReportFormState {
  description: string;
  email: string;
  includeSystemInfo: boolean;
  includeDiagnostics: boolean;
  metadata: SystemMetadata;
  prepared: PreparedDiagnostics | null;
  preparing: boolean;
  sending: boolean;
  errors: FieldErrors;
  outcome: ReportOutcome | null;
  /** The trimmed address the sent report carried, for the success view. */
  sentEmail: string | null;
}

export interface ProblemReportServices {
  loadMetadata(): Promise<SystemMetadata>;
  prepare(): Promise<PreparedDiagnostics>;
  zip(prepared: PreparedDiagnostics): Uint8Array;
  send(report: ProblemReport): Promise<ReportOutcome>;
}

export const applicationReportServices: ProblemReportServices = {
  loadMetadata: loadSystemMetadata,
  prepare: prepareDiagnostics,
  zip: (prepared) => zipDiagnostics(prepared.entries),
  send: (report) => sendProblemReport(report),
};

const noErrors = (): FieldErrors => ({ description: null, email: null, diagnostics: null });

export class ProblemReportForm {
  private current: ProblemReportFormState = {
    description: "",
    email: "",
    includeSystemInfo: true,
    includeDiagnostics: false,
    metadata: unavailableMetadata(),
    prepared: null,
    preparing: false,
    sending: false,
    errors: noErrors(),
    outcome: null,
    sentEmail: null,
  };
  private readonly listeners = new Set<(state: ProblemReportFormState) => void>();
  // Bumped by every edit, so a preview that was running meanwhile is not taken as current.
  private edits = 0;

  constructor(private readonly services: ProblemReportServices = applicationReportServices) {}

  snapshot(): ProblemReportFormState {
    return this.current;
  }

  subscribe(listener: (state: ProblemReportFormState) => void): () => void {
    this.listeners.add(listener);
    listener(this.current);
    return () => void this.listeners.delete(listener);
  }

  /** Loads the system information shown beside its checkbox; failures leave "Unavailable". */
  async open(): Promise<void> {
    const metadata = await this.services.loadMetadata().catch(() => null);
    if (metadata !== null && this.current.prepared === null) this.update({ metadata });
  }

  setDescription(description: string): void {
    this.edit({ description });
  }

  setEmail(email: string): void {
    this.edit({ email });
  }

  setIncludeSystemInfo(includeSystemInfo: boolean): void {
    this.edit({ includeSystemInfo });
  }

  setIncludeDiagnostics(includeDiagnostics: boolean): void {
    this.edits++;
    this.update({ includeDiagnostics, prepared: null, outcome: null, errors: { ...this.current.errors, diagnostics: null } });
  }

  async preview(): Promise<void> {
    const state = this.current;
    if (!state.includeDiagnostics || state.preparing || state.sending) return;
    const edits = this.edits;
    this.update({ preparing: true, outcome: null, errors: { ...state.errors, diagnostics: null } });
    try {
      const prepared = await this.services.prepare();
      if (edits !== this.edits) return this.update({ preparing: false });
      this.update({ preparing: false, prepared, metadata: prepared.metadata });
    } catch {
      if (edits !== this.edits) return this.update({ preparing: false });
      this.update({ preparing: false, prepared: null, errors: { ...this.current.errors, diagnostics: DIAGNOSTICS_FAILED } });
    }
  }

  async send(): Promise<void> {
    const state = this.current;
    if (state.preparing || state.sending) return;
    const description = state.description.trim();
    const email = state.email.trim();
    const errors: FieldErrors = {
      description: descriptionError(state.description),
      email: emailError(state.email),
      diagnostics: state.includeDiagnostics && state.prepared === null ? DIAGNOSTICS_NOT_PREVIEWED : null,
    };
    this.update({ outcome: null, errors });
    if (errors.description !== null || errors.email !== null || errors.diagnostics !== null) return;

    this.update({ sending: true });
    let outcome: ReportOutcome;
    try {
      const report: ProblemReport = { description };
      if (email !== "") report.email = email;
      if (state.includeSystemInfo) report.systemInfo = state.metadata;
      if (state.includeDiagnostics && state.prepared !== null) report.diagnostics = this.services.zip(state.prepared);
      outcome = await this.services.send(report);
    } catch {
      outcome = { kind: "retry" };
    }
    this.update({ sending: false, outcome, sentEmail: outcome.kind === "success" && email !== "" ? email : null });
  }

  private edit(patch: Partial<ProblemReportFormState>): void {
    this.edits++;
    this.update({ ...patch, prepared: null, outcome: null, errors: noErrors() });
  }

  private update(patch: Partial<ProblemReportFormState>): void {
    this.current = { ...this.current, ...patch };
    for (const listener of [...this.listeners]) listener(this.current);
  }
}

// --- what the dialog shows ---

const thousands = (n: number) => n.toLocaleString("en-US");

export function descriptionCounter(description: string): { text: string; warning: boolean } {
  const n = codePoints(description);
  return { text: `${thousands(n)} / ${thousands(DESCRIPTION_MAX)} characters`, warning: n >= COUNTER_WARNING_FROM };
}

export function outcomeMessage(outcome: ReportOutcome | null): string | null {
  switch (outcome?.kind) {
    case "diagnostics-too-large":
      return "The diagnostics zip is too large. Turn off Include diagnostics and try again.";
    case "validation":
      return "Check the highlighted fields and try again.";
    case "rate-limited":
      return outcome.retryAfterSeconds === undefined
        ? "Too many reports. Try again later."
        : `Too many reports. Try again in ${outcome.retryAfterSeconds} seconds.`;
    case "retry":
      return "Report not sent. Check your connection and try again.";
    default:
      return null;
  }
}

/** The server's messages for one field, joined by spaces; null when it has none. */
export function serverMessages(outcome: ReportOutcome | null, field: string): string | null {
  if (outcome?.kind !== "validation") return null;
  const messages = outcome.errors[field];
  return messages && messages.length > 0 ? messages.join(" ") : null;
}

/** The server's messages for fields that have no place of their own in the form. */
export function otherServerMessages(outcome: ReportOutcome | null): string[] {
  if (outcome?.kind !== "validation") return [];
  return Object.entries(outcome.errors)
    .filter(([field, messages]) => field !== "description" && field !== "email" && messages.length > 0)
    .map(([, messages]) => messages.join(" "));
}

export function submitLabel(state: Pick<ProblemReportFormState, "sending" | "outcome">): string {
  if (state.sending) return "Sending…";
  const kind = state.outcome?.kind;
  return kind === "retry" || kind === "rate-limited" || kind === "diagnostics-too-large" || kind === "validation" ? "Retry" : "Send";
}

/** The system-information line; the OS is Linux here, whatever the report field is called. */
export const systemInfoLine = (metadata: SystemMetadata) =>
  `App ${metadata.appVersion}; Linux ${metadata.macosVersion}; ${metadata.chip}`;
