// The prompt handshake's retries and the placement rules of the small windows.
import { describe, expect, it } from "vitest";
import { PromptHandshake } from "../../src/recording/PromptHandshake";
import { PromptWindow } from "../../src/recording/PromptWindow";
import type { HostWindow } from "../../src/host/window";
import { outputRouteNoticeFor, classifyOutputRoute } from "../../src/recording/OutputRoute";
import { popoverPosition, widgetDefaultPosition, widgetExpandedSize } from "../../src/recording/WindowLayout";

/** A bus and a clock under the test's control. */
function harness() {
  let now = 0;
  const timers: Array<{ at: number; run: () => void; id: number }> = [];
  let nextId = 0;
  const handlers = new Map<string, (payload: unknown) => void>();
  const emitted: Array<{ event: string; payload: any }> = [];
  const log: string[] = [];
  const handshake = new PromptHandshake({
    emit: async (event, payload) => void emitted.push({ event, payload }),
    listen: async (event, handler) => {
      handlers.set(event, handler);
      return async () => void handlers.delete(event);
    },
    now: () => now,
    setTimer: (run, ms) => {
      const timer = { at: now + ms, run, id: ++nextId };
      timers.push(timer);
      return timer.id;
    },
    clearTimer: (id) => {
      const at = timers.findIndex((t) => t.id === id);
      if (at >= 0) timers.splice(at, 1);
    },
    log: (line) => log.push(line),
  });
  const advance = (ms: number) => {
    const end = now + ms;
    for (;;) {
      timers.sort((a, b) => a.at - b.at);
      const due = timers[0];
      if (!due || due.at > end) break;
      timers.shift();
      now = due.at;
      due.run();
    }
    now = end;
  };
  const send = (event: string, payload?: unknown) => handlers.get(event)?.(payload);
  return { handshake, emitted, log, advance, send };
}

const settled = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

describe("prompt handshake", () => {
  it("repeats the request until a prompt that loads late confirms this meeting", async () => {
    const h = harness();
    await settled();
    let done = false;
    void h.handshake.request(7, "Zoom 0930").then(() => (done = true));
    h.advance(1000);
    expect(h.emitted.map((e) => e.payload.meetingId)).toEqual([7, 7, 7, 7, 7]);
    h.send("tolvek:prompt-ready");
    expect(h.log.at(-1)).toBe("[prompt] open emitted for meeting 7 (ready)");
    h.send("tolvek:prompt-shown", { meetingId: 8 });
    await settled();
    expect(done).toBe(false);
    h.send("tolvek:prompt-shown", { meetingId: 7 });
    await settled();
    expect(done).toBe(true);
    h.advance(5000);
    expect(h.emitted).toHaveLength(6);
  });

  it("fails a request a newer meeting supersedes, and one nobody confirms within 3 s", async () => {
    const h = harness();
    const first = h.handshake.request(1, "a").catch((e: Error) => e.message);
    const second = h.handshake.request(2, "b").catch((e: Error) => e.message);
    expect(await first).toBe("prompt request superseded by meeting 2");
    h.advance(3000);
    expect(await second).toBe("prompt window did not acknowledge meeting 2");
  });

  it("sizes the prompt for a new application and abandons a show that a close overtook", async () => {
    const h = harness();
    const calls: string[] = [];
    const window = {
      currentMonitor: async () => ({ name: "m", position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, workArea: { position: { x: 0, y: 32 }, size: { width: 1920, height: 1048 } }, scaleFactor: 2 }),
      setSize: async (w: number, hgt: number) => void calls.push(`size ${w}x${hgt}`),
      setPosition: async (x: number, y: number) => void calls.push(`position ${x},${y}`),
      show: async () => void calls.push("show"),
      setFocus: async () => void calls.push("focus"),
      hide: async () => void calls.push("hide"),
    } as unknown as HostWindow;
    const prompt = new PromptWindow({ handshake: h.handshake, consentReminder: async () => false, findWindow: async () => window });
    const lines: string[] = [];
    await prompt.showPrompt(3, "notes 0930", (line) => lines.push(line), { bundleId: "com.example.notes", name: "Notes" });
    expect(calls).toEqual(["size 456x126", "position 504,40", "show", "focus"]);
    expect(h.emitted.at(-1)?.payload).toEqual({ meetingId: 3, prefill: "notes 0930", consentReminder: false, newApp: { bundleId: "com.example.notes", name: "Notes" } });

    calls.length = 0;
    const showing = prompt.showPrompt(4, "Meeting 0931", (line) => lines.push(line));
    await prompt.closePrompt();
    await showing;
    expect(calls).not.toContain("show");
    expect(calls).toContain("hide");
    expect(lines.some((line) => line.startsWith("[prompt] abandoned after close meeting 4 before"))).toBe(true);
  });
});

describe("placement of the small windows", () => {
  const monitor = { workArea: { position: { x: 0, y: 32 }, size: { width: 1920, height: 1048 } }, scaleFactor: 2 };

  it("grows the widget for a Bluetooth input warning and a question about the output", () => {
    const notice = outputRouteNoticeFor(classifyOutputRoute({ uid: "usb-dac", name: "", transport: "usb" }, {}));
    expect(notice).toEqual({ kind: "question", uid: "usb-dac", name: "Audio output" });
    expect(widgetExpandedSize({ notice, inputWarning: true, trackWarnings: 0 }).height).toBe(145 + 134 + 118 - 26);
    expect(outputRouteNoticeFor(classifyOutputRoute({ uid: "usb-dac", name: "DAC", transport: "usb" }, { "usb-dac": "headphones" }))).toBeNull();
    expect(classifyOutputRoute({ uid: "bi", name: "Speakers", transport: "built-in", dataSourceID: 1769173099 }, {}).kind).toBe("speakers");
  });

  it("puts the widget 20 scaled pixels from the bottom-right corner and the popover under its icon", () => {
    expect(widgetDefaultPosition(monitor, { width: 262, height: 145 })).toEqual({ x: 1920 - 524 - 40, y: 32 + 1048 - 290 - 40 });
    const icon = { position: { x: 1880, y: 0 }, size: { width: 32, height: 32 } };
    expect(popoverPosition(icon, monitor, { width: 330, height: 400 })).toEqual({ x: 1920 - 660, y: 44 });
  });
});
