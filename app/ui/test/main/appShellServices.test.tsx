// @vitest-environment jsdom
// What the main window starts once it is the destination: the recording runtime and update
// checks, and how both follow settings changed elsewhere and the onboarding's end.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { resetPrepareLibrary } from "../../src/db/PrepareLibrary";
import { emit } from "../../src/host";
import { AppShell, type ShellRuntime } from "../../src/main/AppShell";
import type { PermissionPair } from "../../src/engine/EngineValues";
import type { Destination } from "../../src/onboarding/FirstWindow";
import type { RecordingSnapshot } from "../../src/recording/RecordingRuntime";
import { saveSettings } from "../../src/settings/SettingsStore";
import { UpdateController, type UpdateEnvironment } from "../../src/updates/UpdateController";
import { useLibrary } from "../library/support/library";
import { quietSnapshot } from "../support/recordingSnapshot";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

useLibrary();
let root: Root | null = null;
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  resetPrepareLibrary();
});

const idle = quietSnapshot();

/** A runtime whose changes the test makes, and an update feed that counts its checks. */
function services() {
  const listeners = new Set<(snapshot: RecordingSnapshot) => void>();
  const runtime: ShellRuntime = {
    snapshot: () => idle,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    userStart: async () => undefined,
    retryTranscription: async () => undefined,
    deleteMeeting: async () => undefined,
  };
  const environment: UpdateEnvironment = {
    check: vi.fn(async () => null),
    restart: async () => undefined,
    runtime: () => null,
    meetingsFinal: async () => true,
  };
  const updates = new UpdateController(environment);
  return {
    updates,
    startRuntime: vi.fn(async () => runtime),
    checks: () => (environment.check as ReturnType<typeof vi.fn>).mock.calls.length,
    change: () => act(async () => listeners.forEach((listener) => listener({ ...idle, meetingsVersion: 1 }))),
  };
}

async function mount(
  destination: Destination,
  wiring: ReturnType<typeof services>,
  settingsChanged = vi.fn(async () => undefined),
  readPermissions?: () => Promise<PermissionPair | null>,
) {
  const container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  const onPrepared = async () => destination;
  await act(async () =>
    root!.render(
      <AppShell
        onPrepared={onPrepared}
        startRuntime={wiring.startRuntime}
        updates={wiring.updates}
        settingsChanged={settingsChanged}
        switchToMain={async () => undefined}
        {...(readPermissions ? { readPermissions } : {})}
      />,
    ),
  );
  return settingsChanged;
}

/** Saves a setting as another window does: stored, then announced. */
const changeElsewhere = (autoCheckUpdates: boolean) =>
  act(async () => {
    await saveSettings({ autoCheckUpdates });
    await emit("tolvek:settings-updated", { autoCheckUpdates });
  });

describe("the main window's services", () => {
  it("start with the main window, and update checks follow every settings reload", async () => {
    const wiring = services();
    const settingsChanged = await mount("main", wiring);
    await vi.waitFor(() => expect(wiring.startRuntime).toHaveBeenCalledTimes(1));
    await vi.waitFor(() => expect(wiring.checks()).toBe(1));

    await changeElsewhere(false);
    await vi.waitFor(() => expect(settingsChanged).toHaveBeenCalledTimes(1));
    await changeElsewhere(true);
    // Turned off and on again elsewhere: a second check, and the runtime heard of both.
    await vi.waitFor(() => expect(wiring.checks()).toBe(2));
    await vi.waitFor(() => expect(settingsChanged).toHaveBeenCalledTimes(2));
  });

  it("recompute whether an update may install on every change of the recorder", async () => {
    const wiring = services();
    const refresh = vi.spyOn(wiring.updates, "refreshRuntime");
    await mount("main", wiring);
    await vi.waitFor(() => expect(wiring.startRuntime).toHaveBeenCalled());
    await vi.waitFor(() => expect(refresh).not.toHaveBeenCalled());
    await wiring.change();
    await wiring.change();
    expect(refresh).toHaveBeenCalledTimes(2);
  });

  it("wait while onboarding is shown, and start when setup completes", async () => {
    const wiring = services();
    const settingsChanged = await mount("onboarding", wiring);
    await changeElsewhere(true);
    expect(wiring.startRuntime).not.toHaveBeenCalled();
    expect(wiring.checks()).toBe(0);
    expect(settingsChanged).not.toHaveBeenCalled();

    await act(async () => emit("tolvek:onboarding-complete"));
    await vi.waitFor(() => expect(wiring.startRuntime).toHaveBeenCalledTimes(1));
    await vi.waitFor(() => expect(wiring.checks()).toBe(1));
  });
});

describe("the permission banner", () => {
  const banner = () => document.querySelector(".permission-warning-list")?.textContent ?? null;

  it("shows what is not granted and follows the newest read each time the window gains focus", async () => {
    const answers: Array<(pair: PermissionPair) => void> = [];
    const readPermissions = vi.fn(() => new Promise<PermissionPair>((resolve) => answers.push(resolve)));
    await mount("main", services(), undefined, readPermissions);
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    await act(async () => answers[0]({ microphone: "denied", systemAudio: "granted" }));
    expect(banner()).toBe("Microphone: Denied");

    // Two returns to the window: the later read's answer stands, whatever order they come in.
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
      window.dispatchEvent(new Event("focus"));
    });
    await act(async () => answers[2]({ microphone: "granted", systemAudio: "granted" }));
    await act(async () => answers[1]({ microphone: "granted", systemAudio: "not_asked" }));
    expect(banner()).toBeNull();
  });

  it("is not read while onboarding is shown", async () => {
    const readPermissions = vi.fn(async (): Promise<PermissionPair> => ({ microphone: "denied", systemAudio: "denied" }));
    await mount("onboarding", services(), undefined, readPermissions);
    await act(async () => window.dispatchEvent(new Event("focus")));
    expect(readPermissions).not.toHaveBeenCalled();
    expect(banner()).toBeNull();
  });
});
