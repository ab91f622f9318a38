// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { EngineHost, type Step } from "../../test/support/engineHost";
import { openLibrary, openRaw, stopHost } from "../../test/library/support/library";
import { resetEngineClient } from "../engine/EngineClient";
import { resetLibraryDatabase } from "../db/LibraryDatabase";
import { resetPrepareLibrary } from "../db/PrepareLibrary";
import { emit } from "../host";
import { resetRecordingHost } from "../recording/RecordingHost";
import type { FakeHost } from "../../test/fakeHost/FakeHost";
import { MainPage } from "./MainPage";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

vi.setConfig({ testTimeout: 60_000 });

let host: FakeHost | null = null;
let root: Root | null = null;
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  resetRecordingHost();
  resetPrepareLibrary();
  resetEngineClient();
  if (host) stopHost(host);
  host = null;
});

const permissions = (microphone: string, systemAudio: string): Step => ({
  out: { event: "permissions", microphone, system_audio: systemAudio },
});
const models = (present: boolean): Step => ({
  out: {
    event: "models_status",
    models: [
      { id: "parakeet-asr", name: "Parakeet", present, bytes: present ? 1000 : 0, path: "/m/parakeet" },
      { id: "speaker-diarizer", name: "Speaker diarizer", present, bytes: present ? 1000 : 0, path: "/m/diarizer" },
    ],
  },
});

/** A new library (or one with a stored decision) and an engine that reports this readiness. */
async function start(readiness: { permissions: Step; models: Step } | null, decision?: "0" | "1") {
  const library = await openLibrary();
  host = library.host;
  if (decision !== undefined) library.raw.prepare("INSERT INTO settings (key, value) VALUES ('onboarding_completed', ?)").run(decision);
  library.raw.close();
  // The page opens the library itself, with its own start-up observer.
  resetLibraryDatabase();
  new EngineHost(host).scenario(readiness ? { permissions: [readiness.permissions], "models-status": [readiness.models], devices: [] } : {});
  const element = document.createElement("div");
  document.body.append(element);
  root = createRoot(element);
  await act(async () => root!.render(<MainPage />));
  return element;
}

const visible = (label: string) => host!.windows.get(label)?.visible;
const stored = (key: string) => {
  const raw = openRaw(host!);
  try {
    return (raw.prepare("SELECT value FROM settings WHERE key = ?").get(key) as { value: string } | undefined)?.value ?? null;
  } finally {
    raw.close();
  }
};

describe("the first window of a start", () => {
  const ready = { permissions: permissions("granted", "granted"), models: models(true) };
  it.each([
    ["a new library on an unready computer", "onboarding", { permissions: permissions("granted", "denied"), models: models(true) }, undefined, "0", null],
    ["a new library without models", "onboarding", { permissions: permissions("granted", "granted"), models: models(false) }, undefined, "0", null],
    ["a new library that cannot ask the engine", "onboarding", null, undefined, "0", null],
    ["a new library on a ready computer", "main", ready, undefined, "1", "done"],
    ["a completed setup, even with a permission gone", "main", { permissions: permissions("denied", "granted"), models: models(true) }, "1", "1", null],
    ["a setup left unfinished, even when all is ready", "onboarding", ready, "0", "0", null],
  ] as const)("%s opens %s", async (_, expected, readiness, decision, completed, step) => {
    await start(readiness, decision);
    const other = expected === "main" ? "onboarding" : "main";
    await vi.waitFor(() => expect(visible(expected)).toBe(true), { timeout: 20_000 });
    expect(visible(other)).toBe(false);
    expect(stored("onboarding_completed")).toBe(completed);
    expect(stored("onboarding_step")).toBe(step);
  });

  it("shows the meetings of a new library once setup completes, and leaves onboarding behind", async () => {
    const element = await start({ permissions: permissions("granted", "denied"), models: models(true) });
    await vi.waitFor(() => expect(visible("onboarding")).toBe(true), { timeout: 20_000 });
    await vi.waitFor(() => expect(element.querySelector("h1")?.textContent).toBe("Meetings"), { timeout: 20_000 });
    expect(element.textContent).toContain("No meetings yet");

    await act(async () => emit("tolvek:onboarding-complete"));
    await vi.waitFor(() => expect(visible("main")).toBe(true), { timeout: 10_000 });
    expect(visible("onboarding")).toBe(false);
  });
});
