// @vitest-environment jsdom
// The About page's update card over a controller whose updater and recorder the test plays.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { UpdateController, type UpdateEnvironment, type UpdateHandle } from "../../src/updates/UpdateController";
import { UpdatesCard } from "../../src/updates/UpdatesCard";
import { configuredUpdateHost } from "../../src/updates/UpdateServer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function environment(recording: { on: boolean }, check: () => Promise<UpdateHandle | null>): UpdateEnvironment {
  return {
    check,
    restart: async () => undefined,
    runtime: () => ({
      snapshot: () => ({ phase: recording.on ? "recording" : "idle", processing: [], queued: [], voiceprintJobs: 0, updateInstalling: false }),
      tryAcquireUpdateInstall: () => (recording.on ? undefined : () => undefined),
    }),
    meetingsFinal: async () => true,
  };
}

const handle = (): UpdateHandle => ({
  version: "0.6.0",
  notes: "Faster search.",
  download: async () => undefined,
  install: async () => undefined,
  close: async () => undefined,
});

describe("updates card", () => {
  let root: Root | null = null;
  afterEach(() => {
    act(() => root?.unmount());
    root = null;
    document.body.innerHTML = "";
  });

  async function render(updates: UpdateController, saveAutoCheck: (on: boolean) => Promise<void>, open = vi.fn(async () => undefined), autoCheck = false) {
    const container = document.createElement("div");
    document.body.append(container);
    await act(async () => {
      root = createRoot(container);
      root.render(<UpdatesCard autoCheck={autoCheck} updates={updates} saveAutoCheck={saveAutoCheck} open={open} />);
    });
    return open;
  }

  const button = (text: string) => [...document.querySelectorAll("button")].find((element) => element.textContent === text);

  it("saves the switch before checking, and shows a blocked update that cannot be installed", async () => {
    const recording = { on: true };
    const check = vi.fn(async () => handle());
    const updates = new UpdateController(environment(recording, check));
    const saved: boolean[] = [];
    const open = await render(updates, async (on) => void saved.push(on));
    expect(document.body.textContent).toContain("Meeting audio and transcripts are not sent.");
    expect(button("Install and restart")).toBeUndefined();

    await act(async () => document.querySelector<HTMLInputElement>('input[role="switch"]')!.click());
    expect(saved).toEqual([true]);
    expect(check).toHaveBeenCalledTimes(1);
    const text = document.body.textContent ?? "";
    expect(text).toContain("Update available: 0.6.0");
    expect(text).toContain("Faster search.");
    expect(text).toContain("Finish recording or processing before installing.");
    expect(button("Install and restart")?.disabled).toBe(true);

    await act(async () => document.querySelector("a")!.click());
    expect(open).toHaveBeenCalledWith(expect.stringMatching(/#v0-6-0$/));

    recording.on = false;
    await act(async () => updates.refreshRuntime());
    expect(button("Install and restart")?.disabled).toBe(false);
  });

  it("keeps the switch and checks nothing when saving fails, and shows errors on one line", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const check = vi.fn(async (): Promise<UpdateHandle | null> => {
      throw new Error("the update feed\n answered with status 503");
    });
    const updates = new UpdateController(environment({ on: false }, check));
    await render(updates, async () => {
      throw new Error("database is locked");
    });
    const toggle = document.querySelector<HTMLInputElement>('input[role="switch"]')!;
    await act(async () => toggle.click());
    expect(toggle.checked).toBe(false);
    expect(check).not.toHaveBeenCalled();
    expect(errors).toHaveBeenCalled();

    await act(async () => button("Check now")!.click());
    const text = document.body.textContent ?? "";
    expect(text).toContain("Could not check for updates. Try again.");
    expect(text).toContain("the update feed answered with status 503");
    errors.mockRestore();
  });

  it("says once that a build without an update key is not set up for updates, and offers no check", async () => {
    const check = vi.fn(async () => handle());
    const updates = new UpdateController({ ...environment({ on: false }, check), setUp: false });
    await render(updates, async () => undefined);
    await act(async () => document.querySelector<HTMLInputElement>('input[role="switch"]')!.click());
    const text = document.body.textContent ?? "";
    expect(text.split("Updates are not set up for this build")).toHaveLength(2);
    expect(text).not.toContain("Could not check");
    expect(text).not.toContain("update key");
    expect(button("Check now")).toBeUndefined();
    expect(check).not.toHaveBeenCalled();
  });

  const toggle = () => document.querySelector<HTMLInputElement>('input[role="switch"]')!;

  it.each([true, false])("keeps the switch off and still without an update key, and names no server (setting %s)", async (autoCheck) => {
    const host = configuredUpdateHost();
    expect(host).not.toBeNull();
    const check = vi.fn(async () => handle());
    const updates = new UpdateController({ ...environment({ on: false }, check), setUp: false });
    const saved: boolean[] = [];
    await render(updates, async (on) => void saved.push(on), undefined, autoCheck);
    expect([toggle().checked, toggle().disabled]).toEqual([false, true]);
    await act(async () => toggle().click());
    expect(toggle().checked).toBe(false);
    expect(saved).toEqual([]);
    const text = document.body.textContent ?? "";
    expect(text).toContain("Updates are not set up for this build");
    expect(text).toContain("Meeting audio and transcripts are not sent.");
    expect(text).not.toContain(host!);
    expect(check).not.toHaveBeenCalled();
  });

  it("shows the saved setting of a build that checks, and names the server it contacts", async () => {
    const updates = new UpdateController(environment({ on: false }, async () => null));
    await render(updates, async () => undefined, undefined, true);
    expect([toggle().checked, toggle().disabled]).toEqual([true, false]);
    expect(document.body.textContent).toContain(`Tolvek's update server (${configuredUpdateHost()})`);
  });
});
