// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { PromptController, promptSource, type PromptEffects } from "../../src/prompt/PromptController";
import { PromptPage } from "../../src/prompt/PromptPage";
import { pageHarness, waitForEmit, type PageHarness } from "./support";

function controlled() {
  vi.useFakeTimers();
  const titles: Array<[number, string]> = [];
  let hides = 0;
  const effects: PromptEffects = {
    now: () => Date.now(),
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
    setInterval: (run, ms) => setInterval(run, ms),
    clearInterval: (t) => clearInterval(t as ReturnType<typeof setInterval>),
    sendTitle: (id, title) => titles.push([id, title]),
    hide: () => hides++,
    log: () => undefined,
  };
  const controller = new PromptController(effects);
  return { controller, titles, hides: () => hides };
}

const request = { meetingId: 7, prefill: "Zoom 0930", consentReminder: false };

describe("title prompt", () => {
  afterEach(() => vi.useRealTimers());

  it("sends the prefill for an empty field, once, and hides 1.2 s later", () => {
    const { controller, titles, hides } = controlled();
    controller.open(request);
    controller.edit("   ");
    controller.save();
    controller.save();
    expect(titles).toEqual([[7, "Zoom 0930"]]);
    expect(controller.snapshot().savedTitle).toBe("Zoom 0930");
    controller.dismiss();
    expect(hides()).toBe(0);
    vi.advanceTimersByTime(1_199);
    expect(hides()).toBe(0);
    vi.advanceTimersByTime(1);
    expect(hides()).toBe(1);
    expect(controller.snapshot().request).toBeNull();
  });

  it("hides after 30 s without a title and restarts the countdown for a new request", () => {
    const { controller, titles, hides } = controlled();
    controller.open(request);
    controller.edit(" Weekly sync ");
    controller.save();
    expect(titles).toEqual([[7, "Weekly sync"]]);
    controller.open({ ...request, meetingId: 8 });
    expect(controller.snapshot()).toMatchObject({ answered: false, savedTitle: null, text: "Zoom 0930", remainingMs: 30_000 });
    vi.advanceTimersByTime(10_000);
    expect(controller.snapshot().remainingMs).toBe(20_000);
    vi.advanceTimersByTime(20_000);
    expect(hides()).toBe(1);
    expect(titles).toHaveLength(1);
  });

  it.each([
    ["Zoom 0930", "Zoom"],
    ["Meeting 9:30 pm", "Meeting"],
    ["Slack 12:05AM", "Slack"],
    ["Team standup", "Team standup"],
    ["Room 12345", "Room 12345"],
  ])("shows %j as coming from %j", (prefill, source) => expect(promptSource(prefill)).toBe(source));
});

describe("prompt page", () => {
  let page: PageHarness;
  afterEach(() => page.dispose());

  it("announces it listens, confirms a rendered request with its text selected, and saves on Enter", async () => {
    page = pageHarness("prompt");
    await page.render(<PromptPage logInteractions={false} />);
    await waitForEmit(page, "tolvek:prompt-ready");
    await page.send("tolvek:prompt-open", { ...request, consentReminder: true, newApp: { name: "Zoom", bundleId: "us.zoom.Zoom" } });
    await waitForEmit(page, "tolvek:prompt-shown");
    expect(page.payloadsOf("tolvek:prompt-shown")).toEqual([{ meetingId: 7 }]);
    const field = page.element.querySelector<HTMLInputElement>("input[aria-label='Meeting title']")!;
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, "Zoom 0930".length]);
    expect(page.element.textContent).toContain("First recording from Zoom.");
    expect(page.element.querySelector("[aria-label='0:30 left']")).not.toBeNull();
    await act(async () => page.element.querySelector("form")?.requestSubmit());
    await waitForEmit(page, "tolvek:prompt-title");
    expect(page.payloadsOf("tolvek:prompt-title")).toEqual([{ meetingId: 7, title: "Zoom 0930" }]);
    expect(page.element.textContent).toContain("Saved as Zoom 0930 recording continues");
    expect(page.element.textContent).toContain("Copy announcement");
    expect(page.element.textContent).not.toContain("First recording from");
  });
});
