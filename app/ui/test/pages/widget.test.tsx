// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { levelsFor, miniMeterLit, PresentationHandshake } from "../../src/widget/WidgetModel";
import { WidgetPage } from "../../src/widget/WidgetPage";
import { click, pageHarness, waitForEmit, type PageHarness } from "./support";

describe("widget presentation handshake", () => {
  it("grows only after the main window answers the newest request, and shrinks at once", () => {
    const handshake = new PresentationHandshake();
    expect(handshake.onState({ meetingId: 1, phase: "recording", expanded: true })).toEqual({ requestId: 1, presentation: "expanded" });
    expect(handshake.presentation).toBe("compact");
    expect(handshake.want("expanded")).toBeNull();
    expect(handshake.onReady({ requestId: 0, presentation: "expanded" })).toBe(false);
    expect(handshake.onReady({ requestId: 1, presentation: "compact" })).toBe(false);
    expect(handshake.onReady({ requestId: 1, presentation: "expanded" })).toBe(true);
    expect(handshake.presentation).toBe("expanded");
    expect(handshake.onState({ meetingId: 1, phase: "recording", expanded: true })).toBeNull();
    expect(handshake.onState({ meetingId: 1, phase: "recording", expanded: false })).toBeNull();
    expect(handshake.presentation).toBe("compact");
  });

  it("drops a pending request when stopping or when another meeting starts", () => {
    const handshake = new PresentationHandshake();
    handshake.onState({ meetingId: 1, phase: "recording", expanded: true });
    expect(handshake.onState({ meetingId: 1, phase: "stopping", expanded: true })).toBeNull();
    expect(handshake.onReady({ requestId: 1, presentation: "expanded" })).toBe(false);
    expect(handshake.presentation).toBe("compact");
    const request = handshake.onState({ meetingId: 2, phase: "recording", expanded: true });
    expect(request).toEqual({ requestId: 2, presentation: "expanded" });
    handshake.onReady(request!);
    expect(handshake.onState({ meetingId: 3, phase: "recording", expanded: true })).toEqual({ requestId: 3, presentation: "expanded" });
    expect(handshake.presentation).toBe("compact");
  });

  it.each([
    [-160, false, 0],
    [-60, false, 0],
    [-59, false, 1],
    [-30, false, 4],
    [0, false, 8],
    [6, false, 8],
    [0, true, 0],
  ])("a level of %d dBFS (silent %s) lights %d bars", (dbfs, silent, lit) => expect(miniMeterLit(dbfs, silent)).toBe(lit));

  it("takes level readings of the meeting shown only", () => {
    expect(levelsFor(4, { meetingId: 3, micDbfs: -10, systemDbfs: -20 })).toBeNull();
    expect(levelsFor(4, { meetingId: 4, micDbfs: -10, systemDbfs: -20 })).toEqual({ micDbfs: -10, systemDbfs: -20 });
  });
});

describe("widget page", () => {
  let page: PageHarness;
  afterEach(() => page.dispose());

  const state = {
    meetingId: 5,
    phase: "recording",
    title: "Weekly sync",
    elapsedS: 65,
    theme: "dark",
    inputName: "USB Mic",
    expanded: true,
    micMute: { canSet: true, deviceUid: "mic-1", deviceName: "USB Mic", muted: false },
    trackWarnings: [],
    outputNotice: { kind: "question", uid: "out-1", name: "USB DAC" },
    noticeForced: true,
  };

  async function open() {
    page = pageHarness("widget");
    await page.render(<WidgetPage logInteractions={false} />);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }

  it("stays compact until its resize is answered, then collapses with the notice dismissed", async () => {
    await open();
    await page.send("tolvek:widget-state", state);
    expect(page.payloadsOf("tolvek:widget-resize-request")).toEqual([{ requestId: 1, presentation: "expanded" }]);
    expect(page.element.querySelector(".widget-expanded")).toBeNull();
    expect(page.element.querySelector("[aria-label='Elapsed recording time']")?.textContent).toBe("1:05");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    await page.send("tolvek:widget-resize-ready", { requestId: 1, presentation: "expanded" });
    expect(page.element.querySelector(".widget-expanded")).not.toBeNull();
    expect(page.element.querySelector("[aria-label='Audio output for USB DAC']")).not.toBeNull();
    await click(page.element.querySelector<HTMLElement>("[aria-label='Collapse widget']"));
    expect(page.payloadsOf("tolvek:widget-toggle")).toEqual([{ expanded: false, dismissNotice: true }]);
  });

  it("collapses and disables every button while stopping, and ignores another meeting's levels", async () => {
    await open();
    await page.send("tolvek:widget-state", { ...state, expanded: false, noticeForced: undefined });
    await page.send("tolvek:widget-levels", { meetingId: 4, micDbfs: 0, systemDbfs: 0 });
    expect(page.element.querySelectorAll(".widget-mini-bar.lit-accent, .widget-mini-bar.lit-ok")).toHaveLength(0);
    await page.send("tolvek:widget-levels", { meetingId: 5, micDbfs: 0, systemDbfs: -160 });
    expect(page.element.querySelectorAll(".widget-mini-bar.lit-accent, .widget-mini-bar.lit-ok")).toHaveLength(8);
    await click(page.element.querySelector<HTMLElement>("[aria-label='Mute microphone']"));
    expect(page.payloadsOf("tolvek:widget-action")).toEqual([{ action: "set-mic-muted", muted: true }]);
    expect(page.element.querySelector<HTMLButtonElement>("[aria-label='Mute microphone']")?.disabled).toBe(true);
    await page.send("tolvek:widget-state", { ...state, expanded: false, micMute: { ...state.micMute, muted: true } });
    expect(page.element.querySelector<HTMLButtonElement>("[aria-label='Unmute microphone']")?.disabled).toBe(false);
    await click(page.element.querySelector<HTMLElement>("[aria-label='Collapse widget'], [aria-label='Expand widget']"));
    expect(page.payloadsOf("tolvek:widget-toggle").at(-1)).toEqual({ expanded: true });
    await page.send("tolvek:widget-state", { ...state, phase: "stopping" });
    expect(page.element.querySelector(".widget-expanded")).toBeNull();
    const buttons = [...page.element.querySelectorAll<HTMLButtonElement>(".widget-header button")];
    expect(buttons.length).toBeGreaterThan(0);
    expect(buttons.every((button) => button.disabled)).toBe(true);
  });

  it("shows only the discard message for a too-short recording", async () => {
    await open();
    await page.send("tolvek:widget-state", { ...state, phase: "idle", discardNotice: { minDurationS: 120 } });
    expect(page.element.textContent).toBe("Not saved: shorter than 2 min.Change this in Settings > Recording > Limits.");
    await waitForEmit(page, "tolvek:widget-resize-request");
  });
});
