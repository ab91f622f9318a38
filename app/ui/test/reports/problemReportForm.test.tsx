// @vitest-environment jsdom
// The problem-report dialog: its checks, the preview that must precede sending
// diagnostics, the outcomes it shows, and the dialog as the user meets it.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { PreparedDiagnostics } from "../../src/diagnostics/DiagnosticsBundle";
import type { ProblemReport, ReportOutcome } from "../../src/reports/ProblemReport";
import { ProblemReportDialog } from "../../src/reports/ProblemReportDialog";
import { ReportProblemCard } from "../../src/reports/ReportProblemCard";
import {
  descriptionCounter,
  DIAGNOSTICS_FAILED,
  DIAGNOSTICS_NOT_PREVIEWED,
  otherServerMessages,
  outcomeMessage,
  ProblemReportForm,
  submitLabel,
  type ProblemReportServices,
} from "../../src/reports/ProblemReportForm";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const bundle = (log = "# omitted_lines=0\n"): PreparedDiagnostics => ({
  entries: { "debug.log": log, "settings.json": '{\n  "theme": "dark"\n}\n' },
  metadata: { appVersion: "0.5.5", macosVersion: "12", chip: "AMD EPYC 7B13" },
});

function services(outcome: ReportOutcome = { kind: "success", id: "r1" }) {
  const sent: ProblemReport[] = [];
  const prepare = vi.fn(async () => bundle());
  const given: ProblemReportServices = {
    loadMetadata: async () => ({ appVersion: "0.5.5", macosVersion: "Unavailable", chip: "Unavailable" }),
    prepare,
    zip: () => new Uint8Array([80, 75, 5, 6]),
    send: async (report) => {
      sent.push(report);
      return outcome;
    },
  };
  return { given, sent, prepare };
}

describe("problem report form", () => {
  it("checks the fields before anything is sent", async () => {
    const { given, sent } = services();
    const form = new ProblemReportForm(given);
    form.setDescription("   ");
    form.setEmail("ada@example");
    form.setIncludeDiagnostics(true);
    await form.send();
    expect(form.snapshot().errors).toEqual({
      description: "Enter a description of the problem.",
      email: "Enter a valid email address.",
      diagnostics: DIAGNOSTICS_NOT_PREVIEWED,
    });
    expect(sent).toEqual([]);
  });

  it("sends the trimmed texts and the chosen items, and nothing unchosen", async () => {
    const { given, sent } = services();
    const form = new ProblemReportForm(given);
    await form.open();
    form.setDescription("  The record button did nothing  ");
    form.setEmail("  ");
    form.setIncludeSystemInfo(false);
    await form.send();
    expect(sent).toEqual([{ description: "The record button did nothing" }]);
    expect(form.snapshot()).toMatchObject({ outcome: { kind: "success", id: "r1" }, sentEmail: null });

    const second = services();
    const other = new ProblemReportForm(second.given);
    await other.open();
    other.setDescription("Crash");
    other.setEmail(" ada@example.org ");
    other.setIncludeDiagnostics(true);
    await other.preview();
    await other.send();
    expect(second.sent).toEqual([
      {
        description: "Crash",
        email: "ada@example.org",
        systemInfo: bundle().metadata,
        diagnostics: new Uint8Array([80, 75, 5, 6]),
      },
    ]);
    expect(other.snapshot().sentEmail).toBe("ada@example.org");
  });

  it("discards the preview when the text changes, so it must be prepared again", async () => {
    const { given, sent } = services();
    const form = new ProblemReportForm(given);
    form.setDescription("First");
    form.setIncludeDiagnostics(true);
    await form.preview();
    expect(form.snapshot().prepared).not.toBeNull();
    form.setDescription("First, more");
    expect(form.snapshot().prepared).toBeNull();
    await form.send();
    expect(form.snapshot().errors.diagnostics).toBe(DIAGNOSTICS_NOT_PREVIEWED);
    expect(sent).toEqual([]);
  });

  it("ignores a preview that finishes after an edit", async () => {
    const { given, prepare } = services();
    let finish!: (prepared: PreparedDiagnostics) => void;
    prepare.mockImplementationOnce(() => new Promise((resolve) => (finish = resolve)));
    const form = new ProblemReportForm(given);
    form.setIncludeDiagnostics(true);
    const running = form.preview();
    await form.preview();
    expect(prepare).toHaveBeenCalledTimes(1);
    form.setEmail("a@b.c");
    finish(bundle("stale\n"));
    await running;
    expect(form.snapshot()).toMatchObject({ prepared: null, preparing: false });
  });

  it("offers to send without diagnostics when they cannot be prepared", async () => {
    const { given, prepare, sent } = services();
    prepare.mockRejectedValueOnce(new Error("Diagnostics could not be prepared."));
    const form = new ProblemReportForm(given);
    form.setDescription("Crash");
    form.setIncludeDiagnostics(true);
    await form.preview();
    expect(form.snapshot().errors.diagnostics).toBe(DIAGNOSTICS_FAILED);
    form.setIncludeDiagnostics(false);
    expect(form.snapshot().errors.diagnostics).toBeNull();
    await form.send();
    expect(sent).toHaveLength(1);
  });

  it("turns a failing send into the retry outcome and keeps the form", async () => {
    const { given } = services();
    given.send = async () => {
      throw new Error("boom");
    };
    const form = new ProblemReportForm(given);
    form.setDescription("Crash");
    await form.send();
    expect(form.snapshot()).toMatchObject({ description: "Crash", sending: false, outcome: { kind: "retry" } });
    expect(submitLabel(form.snapshot())).toBe("Retry");
  });

  it.each<[ReportOutcome | null, string | null, string]>([
    [null, null, "Send"],
    [{ kind: "diagnostics-too-large" }, "The diagnostics zip is too large. Turn off Include diagnostics and try again.", "Retry"],
    [{ kind: "validation", errors: {} }, "Check the highlighted fields and try again.", "Retry"],
    [{ kind: "rate-limited", retryAfterSeconds: 120 }, "Too many reports. Try again in 120 seconds.", "Retry"],
    [{ kind: "rate-limited" }, "Too many reports. Try again later.", "Retry"],
    [{ kind: "retry" }, "Report not sent. Check your connection and try again.", "Retry"],
  ])("outcome %j", (outcome, message, label) => {
    expect(outcomeMessage(outcome)).toBe(message);
    expect(submitLabel({ sending: false, outcome })).toBe(label);
  });

  it("counts code points and warns from 4,500", () => {
    expect(descriptionCounter("😀".repeat(5000))).toEqual({ text: "5,000 / 5,000 characters", warning: true });
    expect(descriptionCounter("a".repeat(4499))).toEqual({ text: "4,499 / 5,000 characters", warning: false });
    expect(otherServerMessages({ kind: "validation", errors: { email: ["bad"], app_version: ["is", "old"] } })).toEqual(["is old"]);
  });
});

describe("problem report dialog", () => {
  let root: Root | null = null;
  let container: HTMLElement;
  afterEach(() => {
    act(() => root?.unmount());
    root = null;
    document.body.innerHTML = "";
  });

  async function render(given: ProblemReportServices, onClose = () => undefined) {
    container = document.createElement("div");
    document.body.append(container);
    await act(async () => {
      root = createRoot(container);
      root.render(<ProblemReportDialog services={given} onClose={onClose} />);
    });
  }

  const button = (text: string) =>
    [...document.querySelectorAll<HTMLButtonElement>("button")].find((element) => element.textContent === text);
  const press = (element: HTMLElement | undefined) => act(async () => element?.click());
  const type = (element: HTMLTextAreaElement | HTMLInputElement, value: string) =>
    act(async () => {
      const prototype = Object.getPrototypeOf(element) as object;
      Object.getOwnPropertyDescriptor(prototype, "value")?.set?.call(element, value);
      element.dispatchEvent(new Event("input", { bubbles: true }));
    });

  it("walks from the form through the preview to the report id", async () => {
    const { given, sent } = services();
    await render(given);
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.getAttribute("aria-labelledby")).toBe(document.querySelector("h2")!.id);
    expect(document.querySelector("h2")!.textContent).toBe("Report a problem");
    expect(document.body.textContent).toContain("App 0.5.5; Linux Unavailable; Unavailable");
    const textarea = document.querySelector("textarea")!;
    expect(document.activeElement).toBe(textarea);

    await press(button("Send"));
    expect(document.body.textContent).toContain("Enter a description of the problem.");
    await type(textarea, "Record did nothing");
    expect(document.body.textContent).toContain("18 / 5,000 characters");
    expect(document.body.textContent).not.toContain("Enter a description of the problem.");

    await press(document.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')[1]);
    expect(document.querySelector('[aria-label="Diagnostics preview"]')?.textContent).toContain("Preview the redacted files before sending.");
    await press(button("Preview diagnostics"));
    expect(document.querySelector('[aria-label="debug.log full contents"]')?.textContent).toBe("# omitted_lines=0\n");
    expect(document.querySelector('[aria-label="settings.json full contents"]')?.getAttribute("tabindex")).toBe("0");
    expect(button("Refresh preview")).toBeDefined();
    expect(document.body.textContent).toContain("App 0.5.5; Linux 12; AMD EPYC 7B13");

    await type(document.querySelector<HTMLInputElement>('input[type="email"]')!, "ada@example.org");
    expect(button("Preview diagnostics")).toBeDefined();
    await press(button("Preview diagnostics"));
    await press(button("Send"));
    expect(sent).toHaveLength(1);
    expect(document.querySelector("h2")!.textContent).toBe("Report sent");
    expect(document.body.textContent).toContain("Your report ID is r1. We'll reply to ada@example.org.");
  });

  it("shows the server's field messages and offers Retry", async () => {
    const { given } = services({ kind: "validation", errors: { email: ["is blocked"], app_version: ["is unknown"] } });
    const closed = vi.fn();
    await render(given, closed);
    await type(document.querySelector("textarea")!, "Crash");
    await type(document.querySelector<HTMLInputElement>('input[type="email"]')!, "ada@example.org");
    await press(button("Send"));
    const text = document.body.textContent ?? "";
    expect(text).toContain("Check the highlighted fields and try again.");
    expect(text).toContain("is blocked");
    expect(text).toContain("is unknown");
    expect(button("Retry")).toBeDefined();
    await press(button("Cancel"));
    expect(closed).toHaveBeenCalledTimes(1);
  });

  it("opens from the About page's card and closes again", async () => {
    container = document.createElement("div");
    document.body.append(container);
    await act(async () => {
      root = createRoot(container);
      root.render(<ReportProblemCard services={services().given} />);
    });
    expect(document.body.textContent).toContain("Send a report with the system information and diagnostics you choose.");
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    await press(button("Report a problem"));
    expect(document.querySelector('[role="dialog"] h2')?.textContent).toBe("Report a problem");
    await press(button("Cancel"));
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });
});
