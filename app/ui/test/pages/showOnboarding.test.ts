// "Show onboarding" from the main window: the onboarding window is shown and asked to
// re-read its settings until it says it has, or the main window gives up.
import { afterEach, describe, expect, it, vi } from "vitest";
import { useTransport } from "../../src/host";
import { resetEventHandlers } from "../../src/host/events";
import { SHOW_TIMED_OUT, SHOW_TIMEOUT_MS, showOnboardingWindow } from "../../src/onboarding/ShowOnboarding";
import { FakeHost } from "../fakeHost/FakeHost";

let host: FakeHost | null = null;
afterEach(() => {
  vi.useRealTimers();
  useTransport(null);
  resetEventHandlers();
  host?.dispose();
  host = null;
});

/** The main window's page, and an onboarding page that answers after `late` requests. */
async function pages(late: number | null) {
  host = new FakeHost();
  useTransport(host.connect("main"));
  const onboarding = host.connect("onboarding");
  const requests: unknown[] = [];
  onboarding.setEventHandler((delivery) => {
    if (delivery.event !== "tolvek:onboarding-show") return;
    const { requestId } = delivery.payload as { requestId: string };
    requests.push(requestId);
    if (late !== null && requests.length > late) void onboarding.invoke("event.emit", { event: "tolvek:onboarding-show-ready", payload: { requestId } });
  });
  await onboarding.invoke("event.listen", { event: "tolvek:onboarding-show" });
  return { requests, visible: () => host!.windows.get("onboarding")?.visible };
}

describe("show onboarding", () => {
  it("shows the window and asks again until the page has refreshed", async () => {
    const page = await pages(2);
    await showOnboardingWindow();
    expect(page.visible()).toBe(true);
    // One request id for the whole exchange; nothing more is sent once answered.
    expect(page.requests).toHaveLength(3);
    expect(new Set(page.requests).size).toBe(1);
    await new Promise((resolve) => setTimeout(resolve, 600));
    expect(page.requests).toHaveLength(3);
  });

  it("gives up after five seconds without an answer and stops asking", async () => {
    const page = await pages(null);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const shown = showOnboardingWindow();
    const outcome = expect(shown).rejects.toThrow(SHOW_TIMED_OUT);
    await vi.advanceTimersByTimeAsync(SHOW_TIMEOUT_MS);
    await outcome;
    const asked = page.requests.length;
    expect(asked).toBeGreaterThan(10);
    await vi.advanceTimersByTimeAsync(2000);
    expect(page.requests).toHaveLength(asked);
  });
});
