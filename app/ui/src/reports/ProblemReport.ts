// Checking a problem report, sending it to the report service as a multipart form, and
// reading the answer. Sending never throws: every failure is an outcome.
import { fetchHttp, type FormPart } from "../host/http";
import type { SystemMetadata } from "../diagnostics/SystemMetadata";
import { REPORTS_PATH, reportsEndpoint } from "./ReportService";
import { isRecord } from "../shared/isRecord";

export const DESCRIPTION_MAX = 5000;
export const EMAIL_MAX = 254;
export const SEND_TIMEOUT_MS = 30_000;
export const REPORT_ID_MAX = 64;

export const DESCRIPTION_EMPTY = "Enter a description of the problem.";
export const DESCRIPTION_TOO_LONG = "Description must be 5,000 characters or fewer.";
export const EMAIL_TOO_LONG = "Email must be 254 characters or fewer.";
export const EMAIL_INVALID = "Enter a valid email address.";

export type ReportOutcome =
  | { kind: "success"; id: string }
  | { kind: "diagnostics-too-large" }
  | { kind: "validation"; errors: Record<string, string[]> }
  | { kind: "rate-limited"; retryAfterSeconds?: number }
  | { kind: "retry" };

export interface ProblemReport {
  description: string;
  email?: string;
  systemInfo?: SystemMetadata;
  /** The zip archive of the diagnostics bundle. */
  diagnostics?: Uint8Array;
}

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

/** Length in code points, as the report service counts it. */
export const codePoints = (text: string) => [...text].length;

export function descriptionError(description: string): string | null {
  const length = codePoints(description.trim());
  if (length === 0) return DESCRIPTION_EMPTY;
  return length > DESCRIPTION_MAX ? DESCRIPTION_TOO_LONG : null;
}

export function emailError(email: string): string | null {
  const trimmed = email.trim();
  if (trimmed.length > EMAIL_MAX) return EMAIL_TOO_LONG;
  return trimmed !== "" && !EMAIL.test(trimmed) ? EMAIL_INVALID : null;
}

function base64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export function reportForm(report: ProblemReport): FormPart[] {
  const parts: FormPart[] = [{ name: "description", value: report.description }];
  if (report.email !== undefined && report.email !== "") parts.push({ name: "email", value: report.email });
  if (report.systemInfo) {
    parts.push(
      { name: "app_version", value: report.systemInfo.appVersion },
      { name: "macos_version", value: report.systemInfo.macosVersion },
      { name: "chip", value: report.systemInfo.chip },
    );
  }
  if (report.diagnostics) {
    parts.push({ name: "diagnostics", fileName: "diagnostics.zip", contentType: "application/zip", base64: base64(report.diagnostics) });
  }
  return parts;
}

function parseJson(bytes: Uint8Array): unknown {
  try {
    return JSON.parse(new TextDecoder().decode(bytes));
  } catch {
    return undefined;
  }
}

/** Field messages as given; non-text messages and fields left without any are dropped. */
function fieldErrors(body: unknown): Record<string, string[]> {
  const errors: Record<string, string[]> = {};
  if (!isRecord(body) || !isRecord(body.errors)) return errors;
  for (const [field, messages] of Object.entries(body.errors)) {
    if (!Array.isArray(messages)) continue;
    const texts = messages.filter((message): message is string => typeof message === "string");
    if (texts.length > 0) errors[field] = texts;
  }
  return errors;
}

export function readRetryAfter(value: string | null): number | undefined {
  if (value === null || !/^\d+$/.test(value)) return undefined;
  const seconds = Number(value);
  return Number.isSafeInteger(seconds) ? seconds : undefined;
}

function outcomeOf(status: number, header: (name: string) => string | null, body: Uint8Array): ReportOutcome {
  switch (status) {
    case 201: {
      const parsed = parseJson(body);
      const id = isRecord(parsed) ? parsed.id : undefined;
      return typeof id === "string" && id.length >= 1 && codePoints(id) <= REPORT_ID_MAX ? { kind: "success", id } : { kind: "retry" };
    }
    case 413:
      return { kind: "diagnostics-too-large" };
    case 422: {
      const errors = fieldErrors(parseJson(body));
      return errors.diagnostics ? { kind: "diagnostics-too-large" } : { kind: "validation", errors };
    }
    case 429: {
      const retryAfterSeconds = readRetryAfter(header("Retry-After"));
      return retryAfterSeconds === undefined ? { kind: "rate-limited" } : { kind: "rate-limited", retryAfterSeconds };
    }
    default:
      return { kind: "retry" };
  }
}

function isReportUrl(endpoint: string): boolean {
  try {
    const url = new URL(endpoint);
    return url.protocol === "https:" && url.pathname === REPORTS_PATH && url.search === "" && url.hash === "";
  } catch {
    return false;
  }
}

export async function sendProblemReport(report: ProblemReport, timeoutMs = SEND_TIMEOUT_MS): Promise<ReportOutcome> {
  const endpoint = reportsEndpoint;
  if (!isReportUrl(endpoint)) return { kind: "retry" };
  const abort = new AbortController();
  let timedOut = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const timeout = new Promise<ReportOutcome>((resolve) => {
    timer = setTimeout(() => {
      timedOut = true;
      abort.abort();
      resolve({ kind: "retry" });
    }, timeoutMs);
  });
  const exchange = (async (): Promise<ReportOutcome> => {
    const response = await fetchHttp(endpoint, {
      method: "POST",
      headers: { "User-Agent": "Tolvek" },
      body: { multipart: reportForm(report) },
      connectTimeout: timeoutMs,
      timeout: timeoutMs,
      signal: abort.signal,
    });
    // Read in every case: the shell keeps a response until its body has been taken.
    const body = await response.bytes().catch(() => new Uint8Array());
    const outcome = outcomeOf(response.status, response.header, body);
    return timedOut ? { kind: "retry" } : outcome;
  })().catch((): ReportOutcome => ({ kind: "retry" }));
  try {
    return await Promise.race([exchange, timeout]);
  } finally {
    if (timer !== null) clearTimeout(timer);
  }
}
