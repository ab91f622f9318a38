// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { initialPopoverState, pickerValue, popoverHeight, receivePopoverState, recentTag, shownRecent } from "../../src/popover/PopoverModel";
import { PopoverPage } from "../../src/popover/PopoverPage";
import { popoverHeightLimit, popoverPosition, widgetDefaultPosition, widgetExpandedSize } from "../../src/recording/WindowLayout";
import { createTrayIcon, recordingStatusLine, trayImageBytes, type TrayOps } from "../../src/popover/TrayIcon";
import { click, pageHarness, waitForEmit, type PageHarness } from "./support";

const meeting = (status: string, extra: object = {}) => ({ id: 1, title: "Sync", status, trigger_app: null, unassignedCount: 0, ...extra });

describe("popover state", () => {
  it("replaces the shown state but keeps the mute state when none is sent", () => {
    const muted = { canSet: true, deviceUid: "m", deviceName: "Mic", muted: true };
    const first = receivePopoverState(initialPopoverState, { tray: "idle", micMute: muted, startFailure: "No microphone." });
    expect(first.startFailure).toBe("No microphone.");
    const second = receivePopoverState(first, { tray: "recording" });
    expect(second.startFailure).toBeUndefined();
    expect(second.micMute).toEqual(muted);
  });

  it("lists a processing meeting while idle and hides it while recording", () => {
    const state = receivePopoverState(initialPopoverState, { tray: "idle", recent: [meeting("processing"), { ...meeting("ready"), id: 2 }] });
    expect(shownRecent(state).map((m) => m.id)).toEqual([1, 2]);
    expect(shownRecent({ ...state, tray: "paused" }).map((m) => m.id)).toEqual([2]);
  });

  it.each([
    [meeting("processing", { progressFraction: 0.426 }), { label: "processing 43%", state: "processing", fraction: 0.426, accessibleName: "Syncprocessing 43%" }],
    [meeting("processing"), { label: "processing", state: "processing", accessibleName: "Syncprocessing" }],
    [meeting("error"), { label: "FAILED", state: "failed" }],
    [meeting("ready", { unassignedCount: 2 }), { label: "2 UNASSIGNED", state: "attention" }],
    [meeting("ready"), { label: "READY", state: "ready" }],
    [meeting("paused"), { label: "PAUSED", state: "paused" }],
    [meeting("odd"), { label: "ODD", state: "neutral" }],
  ])("tags %j", (row, tag) => expect(recentTag(row)).toMatchObject(tag));

  it("picks the recorded input, else the next one, else the first device, else nothing", () => {
    const devices = [{ uid: "a", name: "A", transport: "usb" }, { uid: "b", name: "B", transport: "built-in" }];
    const base = receivePopoverState(initialPopoverState, { devices });
    expect(pickerValue(base)).toBe("a");
    expect(pickerValue({ ...base, nextInputUid: "b" })).toBe("b");
    expect(pickerValue({ ...base, tray: "recording", nextInputUid: "b", input: devices[0] })).toBe("a");
    expect(pickerValue(initialPopoverState)).toBe("");
  });

  it("asks for a height that reaches below an open picker list", () => {
    expect(popoverHeight({ contentHeight: 300.2, footerHeight: 40 })).toBe(343);
    expect(popoverHeight({ contentHeight: 300, footerHeight: 40, picker: { triggerBottom: 200, listHeight: 180, contentEnd: 300 } })).toBe(
      200 + 4 + 180 + 2 + 8 + 40 + 2,
    );
  });
});

describe("tray icon", () => {
  function fakeOps(fail: (call: string) => boolean = () => false) {
    const calls: string[] = [];
    let clicked: ((click: never) => void) | null = null;
    const record = (call: string) => {
      if (fail(call)) return Promise.reject(new Error("tray gone"));
      calls.push(call);
      return Promise.resolve();
    };
    const ops: TrayOps = {
      create: (id, _icon, tooltip) => record(`create ${id} ${tooltip}`),
      setIcon: (_id, icon) => record(`icon ${icon.length}`),
      setTemplate: (_id, template) => record(`template ${template}`),
      setTooltip: (_id, tooltip) => record(`tooltip ${tooltip.split("\n").length} ${tooltip.split("\n")[0]}`),
      onClick: async (_event, handler) => {
        clicked = handler as never;
        return async () => undefined;
      },
    };
    return { calls, ops, click: (payload: object) => clicked?.(payload as never) };
  }

  it("switches pictures and tooltips in call order, and a failed update holds up nothing", async () => {
    let failing = true;
    const { calls, ops } = fakeOps((call) => failing && call.startsWith("icon"));
    const tray = await createTrayIcon(() => undefined, ops);
    expect(calls).toEqual(["create tolvek-tray Tolvek", "template true"]);
    calls.length = 0;
    const first = tray.update({ state: "recording", elapsedS: 1, trackWarnings: [] });
    failing = false;
    await tray.update({ state: "recording", elapsedS: 2, trackWarnings: ["Mic is silent", "System is silent"], permissionWarning: "System audio permission is not granted" });
    await first;
    expect(calls).toEqual([`icon ${trayImageBytes("recording").length}`, "template false", "tooltip 4 Tolvek"]);
    calls.length = 0;
    await tray.update({ state: "recording", elapsedS: 3, trackWarnings: ["Mic is silent", "System is silent"], permissionWarning: "System audio permission is not granted" });
    expect(calls).toEqual([]);
  });

  it("toggles the popover on a released left or right button only", async () => {
    const { ops, click } = fakeOps();
    const rects: unknown[] = [];
    await createTrayIcon((rect) => rects.push(rect), ops);
    const rect = { position: { x: 1200, y: 0 }, size: { width: 24, height: 24 } };
    for (const [button, buttonState] of [["Left", "Down"], ["Left", "Up"], ["Middle", "Up"], ["Right", "Up"]]) click({ button, buttonState, rect });
    expect(rects).toEqual([rect, rect]);
    expect([...trayImageBytes("idle").slice(1, 4)].map((c) => String.fromCharCode(c)).join("")).toBe("PNG");
  });

  it.each([
    ["idle", undefined, 0, undefined, "Not recording"],
    ["processing", "Sync", 10, undefined, "Processing…"],
    ["recording", "Sync", 3725, undefined, "Sync · 62:05"],
    ["paused", undefined, 5, undefined, "Recording · 00:05 (paused)"],
    ["recording", "Sync", 50, 6, "Sync · finishing in 6 s"],
  ] as const)("status line of %s", (state, title, elapsed, grace, line) =>
    expect(recordingStatusLine(state, title, elapsed, grace)).toBe(line),
  );
});

describe("popover page", () => {
  let page: PageHarness;
  afterEach(() => page.dispose());

  it("draws the recording layout, switches input once, and hides on Escape", async () => {
    page = pageHarness("popover");
    await page.render(<PopoverPage logInteractions={false} />);
    await waitForEmit(page, "tolvek:popover-size");
    await page.send("tolvek:popover-state", {
      tray: "recording",
      title: "Design review",
      elapsedS: 75,
      devices: [{ uid: "a", name: "Desk mic", transport: "usb" }, { uid: "b", name: "Headset", transport: "bluetooth" }],
      input: { uid: "a", name: "Desk mic", transport: "usb" },
      micMute: { canSet: false, deviceUid: "a", deviceName: "Desk mic", reason: "not_settable" },
      permissions: { microphone: "granted", systemAudio: "denied" },
      recent: [meeting("processing"), { ...meeting("ready", { unassignedCount: 2 }), id: 2, title: "Retro" }],
    });
    const text = page.element.textContent ?? "";
    expect(text).toContain("REC");
    expect(text).toContain("1:15");
    expect(text).toContain("Design review");
    expect(text).toContain("System audio: Denied");
    expect(text).toContain("Hardware mute is not available for this microphone.");
    expect(text).toContain("2 UNASSIGNED");
    expect(text).not.toContain("Recent");
    expect(page.element.querySelector<HTMLButtonElement>("[aria-label='Mute microphone']")?.disabled).toBe(true);

    await click(page.element.querySelector<HTMLElement>("[role=combobox]"));
    await click([...page.element.querySelectorAll<HTMLElement>("[role=option]")].find((o) => o.textContent === "Headset"));
    expect(page.payloadsOf("tolvek:popover-action")).toContainEqual({ action: "switch-input", uid: "b" });
    expect(page.element.querySelector("[role=combobox]")?.getAttribute("aria-disabled")).toBe("true");
    await page.send("tolvek:popover-state", { tray: "idle", devices: [] });
    expect(page.element.querySelector("[role=combobox]")?.getAttribute("aria-disabled")).toBe("true");
    expect(page.element.textContent).toContain("Start recording");
    expect(page.element.textContent).toContain("Recent");

    await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(page.payloadsOf("tolvek:popover-action").at(-1)).toEqual({ action: "hide" });
  });
});

describe("small windows on screen", () => {
  const monitor = { workArea: { position: { x: 0, y: 30 }, size: { width: 1280, height: 770 } }, scaleFactor: 1 };

  it("keeps the popover inside the work area under an icon at its edge", () => {
    const rightEdge = { position: { x: 1270, y: 4 }, size: { width: 22, height: 22 } };
    expect(popoverPosition(rightEdge, monitor, { width: 330, height: 400 })).toEqual({ x: 1280 - 330, y: 32 });
    const tall = popoverHeightLimit(2000, monitor);
    expect(tall).toBe(770 - 12);
    const bottomPanel = { position: { x: 600, y: 778 }, size: { width: 22, height: 22 } };
    expect(popoverPosition(bottomPanel, monitor, { width: 330, height: 400 })).toEqual({ x: 600 + 11 - 165, y: 30 + 770 - 400 });
  });

  it.each([
    [{ notice: null, inputWarning: false, trackWarnings: 0 }, 145],
    [{ muteReason: "not_settable", notice: null, inputWarning: false, trackWarnings: 0 }, 145 + 34],
    [{ muteReason: "no_input", notice: { kind: "speaker" as const, uid: "o", name: "Speakers" }, inputWarning: false, trackWarnings: 0 }, 145 + 20 + 79],
    [{ notice: null, inputWarning: false, trackWarnings: 2 }, 145 + 128 - 36],
  ])("sizes the expanded widget for %j", (input, height) => expect(widgetExpandedSize(input)).toEqual({ width: 262, height }));

  it("puts the widget 20 points from the work area's bottom-right corner", () => {
    expect(widgetDefaultPosition(monitor, { width: 262, height: 40 })).toEqual({ x: 1280 - 262 - 20, y: 30 + 770 - 40 - 20 });
  });
});
