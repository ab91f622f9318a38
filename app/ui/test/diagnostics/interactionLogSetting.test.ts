// How each window learns whether to log: the small windows ask the main window (which may
// start later), every window follows settings broadcasts.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  answerInteractionLogSettingRequests,
  followInteractionLogSetting,
  NO_REPLY,
  requestInteractionLogSetting,
  SETTING_REPLY,
  SETTING_REQUEST,
} from "../../src/diagnostics/InteractionLogSetting";
import { useTransport } from "../../src/host";
import { resetEventHandlers } from "../../src/host/events";
import type { EventDelivery } from "../../src/host/transport";
import { defaultSettings, type Settings } from "../../src/settings/Settings";
import { FakeHost } from "../fakeHost/FakeHost";

let host: FakeHost;

/** Another window's side of the bus, played by the test. */
async function otherWindow(label: string, events: string[]) {
  const received: EventDelivery[] = [];
  host.connect(label).setEventHandler((delivery) => received.push(delivery));
  for (const event of events) await host.invoke(label, "event.listen", { event });
  return {
    received,
    emit: (event: string, payload: unknown) => host.invoke(label, "event.emit", { event, payload }),
    emitTo: (target: string, event: string, payload: unknown) => host.invoke(label, "event.emitTo", { target, event, payload }),
  };
}

function page(label: string): void {
  resetEventHandlers();
  useTransport(host.connect(label));
}

beforeEach(() => {
  host = new FakeHost();
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"], now: 0 });
});
afterEach(() => {
  useTransport(null);
  resetEventHandlers();
  host.dispose();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("asking the main window", () => {
  it("repeats the request with doubling pauses until the matching reply", async () => {
    page("popover");
    const main = await otherWindow("main", [SETTING_REQUEST]);
    const times: number[] = [];
    host.connect("main").setEventHandler((delivery) => {
      main.received.push(delivery);
      times.push(Date.now());
    });
    const asked = requestInteractionLogSetting("popover");
    await vi.advanceTimersByTimeAsync(3200);
    expect(times).toEqual([0, 50, 150, 350, 750, 1550, 3150]);
    const ids = new Set(main.received.map((d) => (d.payload as { requestId: string }).requestId));
    expect(ids.size).toBe(1);
    const [requestId] = ids;
    expect(main.received[0].payload).toEqual({ requestId, windowLabel: "popover" });
    await main.emitTo("popover", SETTING_REPLY, { requestId: "someone-else", interactionLog: true });
    await main.emitTo("popover", SETTING_REPLY, { requestId, interactionLog: "yes" });
    await main.emitTo("popover", SETTING_REPLY, { requestId, interactionLog: false });
    await expect(asked).resolves.toBe(false);
    await vi.advanceTimersByTimeAsync(5000);
    expect(times).toHaveLength(7);
  });

  it("gives up after five seconds without a reply", async () => {
    page("widget");
    const asked = requestInteractionLogSetting("widget");
    const outcome = expect(asked).rejects.toThrow(NO_REPLY);
    await vi.advanceTimersByTimeAsync(5000);
    await outcome;
  });
});

describe("answering as the main window", () => {
  it("answers the small windows once per request, with the setting read afresh", async () => {
    page("main");
    let interactionLog = true;
    const load = vi.fn(async (): Promise<Settings> => ({ ...defaultSettings, interactionLog }));
    const stop = answerInteractionLogSettingRequests(load);
    await vi.advanceTimersByTimeAsync(0);
    const popover = await otherWindow("popover", [SETTING_REPLY]);
    const onboarding = await otherWindow("onboarding", [SETTING_REPLY]);
    await popover.emit(SETTING_REQUEST, { requestId: "r1", windowLabel: "popover" });
    await popover.emit(SETTING_REQUEST, { requestId: "r1", windowLabel: "popover" });
    await onboarding.emit(SETTING_REQUEST, { requestId: "r2", windowLabel: "onboarding" });
    interactionLog = false;
    await popover.emit(SETTING_REQUEST, { requestId: "r3", windowLabel: "popover" });
    await vi.advanceTimersByTimeAsync(0);
    expect(popover.received.map((d) => d.payload)).toEqual([
      { requestId: "r1", interactionLog: true },
      { requestId: "r3", interactionLog: false },
    ]);
    expect(onboarding.received).toEqual([]);
    stop();
  });

  it("forgets a request whose settings could not be read, so its repetition is answered", async () => {
    page("main");
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const load = vi
      .fn<() => Promise<Settings>>()
      .mockRejectedValueOnce(new Error("database is locked"))
      .mockResolvedValue({ ...defaultSettings, interactionLog: true });
    answerInteractionLogSettingRequests(load);
    await vi.advanceTimersByTimeAsync(0);
    const prompt = await otherWindow("prompt", [SETTING_REPLY]);
    await prompt.emit(SETTING_REQUEST, { requestId: "r1", windowLabel: "prompt" });
    await vi.advanceTimersByTimeAsync(0);
    expect(errors).toHaveBeenCalledWith("interaction log setting reply failed", expect.anything());
    await prompt.emit(SETTING_REQUEST, { requestId: "r1", windowLabel: "prompt" });
    await vi.advanceTimersByTimeAsync(0);
    expect(prompt.received.map((d) => d.payload)).toEqual([{ requestId: "r1", interactionLog: true }]);
  });
});

describe("following the setting", () => {
  it("applies the fetched value, unless a broadcast came first, and every broadcast after", async () => {
    page("popover");
    const main = await otherWindow("main", [SETTING_REQUEST]);
    const applied: boolean[] = [];
    const stop = followInteractionLogSetting({ setEnabled: (on) => applied.push(on) }, "popover");
    await vi.advanceTimersByTimeAsync(0);
    await main.emit("tolvek:settings-updated", { interactionLog: false });
    await main.emit("tolvek:settings-updated", { theme: "dark" });
    const { requestId } = main.received[0].payload as { requestId: string };
    await main.emitTo("popover", SETTING_REPLY, { requestId, interactionLog: true });
    await vi.advanceTimersByTimeAsync(0);
    await main.emit("tolvek:settings-updated", { interactionLog: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(applied).toEqual([false, true]);
    stop();
    await vi.advanceTimersByTimeAsync(0);
    await main.emit("tolvek:settings-updated", { interactionLog: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(applied).toEqual([false, true]);
  });

  it("applies the value the main window gives when nothing was broadcast", async () => {
    page("widget");
    const main = await otherWindow("main", [SETTING_REQUEST]);
    const applied: boolean[] = [];
    followInteractionLogSetting({ setEnabled: (on) => applied.push(on) }, "widget");
    await vi.advanceTimersByTimeAsync(0);
    const { requestId } = main.received[0].payload as { requestId: string };
    await main.emitTo("widget", SETTING_REPLY, { requestId, interactionLog: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(applied).toEqual([true]);
  });

  it("turns logging off when it cannot listen for the setting", async () => {
    page("widget");
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    host.commands.set("event.listen", () => {
      throw "the bus is gone";
    });
    const applied: boolean[] = [];
    followInteractionLogSetting({ setEnabled: (on) => applied.push(on) }, "widget");
    await vi.advanceTimersByTimeAsync(0);
    expect(applied).toEqual([false]);
    expect(errors).toHaveBeenCalledWith("interaction log settings listener failed", expect.objectContaining({ code: "command-failed", message: "the bus is gone" }));
  });
});
