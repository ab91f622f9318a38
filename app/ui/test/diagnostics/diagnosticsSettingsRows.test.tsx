// @vitest-environment jsdom
// The developer rows of the diagnostics: switches saved and broadcast, the reveal button
// usable only while the main window's log has its file.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createInteractionLog, type InteractionLog } from "../../src/diagnostics/InteractionLog";
import { DiagnosticsSettingsRows } from "../../src/diagnostics/DiagnosticsSettingsRows";
import { useTransport } from "../../src/host";
import { resetEventHandlers } from "../../src/host/events";
import { FakeHost } from "../fakeHost/FakeHost";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: FakeHost;
let root: Root | null = null;
let log: InteractionLog;

beforeEach(() => {
  resetEventHandlers();
  host = new FakeHost();
  useTransport(host.connect("main"));
  log = createInteractionLog("main", () => "meetings");
});
afterEach(async () => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  await log.dispose();
  useTransport(null);
  resetEventHandlers();
  host.dispose();
});

async function render(props: Partial<Parameters<typeof DiagnosticsSettingsRows>[0]>) {
  const container = document.createElement("div");
  document.body.append(container);
  await act(async () => {
    root = createRoot(container);
    root.render(<DiagnosticsSettingsRows settings={{ debugCapture: true, interactionLog: false }} {...props} />);
  });
}

const revealButton = () => [...document.querySelectorAll("button")].find((b) => b.textContent === "Reveal interaction log")!;
const switches = () => [...document.querySelectorAll<HTMLInputElement>('input[role="switch"]')];

describe("diagnostics settings rows", () => {
  it("offers the reveal only while the log is writing, and saves each switch", async () => {
    const saved: object[] = [];
    const reveal = vi.fn(async () => undefined);
    await render({ log, save: async (patch) => void saved.push(patch), reveal });
    expect(switches().map((s) => s.checked)).toEqual([true, false]);
    expect(revealButton().disabled).toBe(true);

    await act(async () => switches()[1].click());
    expect(saved).toEqual([{ interactionLog: true }]);
    await act(async () => {
      log.setEnabled(true);
      await log.writer.ready;
    });
    expect(revealButton().disabled).toBe(false);
    await act(async () => revealButton().click());
    expect(reveal).toHaveBeenCalledWith(log);

    await act(async () => log.setEnabled(false));
    expect(revealButton().disabled).toBe(true);
  });

  it("puts a switch back when saving fails", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await render({ log, save: async () => Promise.reject(new Error("database is locked")) });
    await act(async () => switches()[0].click());
    expect(switches()[0].checked).toBe(true);
    expect(errors).toHaveBeenCalled();
    errors.mockRestore();
  });
});
