import { describe, expect, it } from "vitest";
import { ModelDownloadFailure } from "../../src/engine/ModelCommands";
import { decideFirstWindow } from "../../src/onboarding/FirstWindow";
import { OnboardingFlow } from "../../src/onboarding/OnboardingFlow";
import { advanceFrontier, firstWindowFor, railMark, stepRequirementMet } from "../../src/onboarding/OnboardingSteps";
import { readinessSnapshot } from "../../src/onboarding/Readiness";
import { defaultSettings } from "../../src/settings/Settings";
import { modelFailureText, SettingsController } from "../../src/settings/SettingsController";
import { asr, diarizer, FakeWorld, microphone, settle } from "./controllerFakes";

const granted = { microphone: "granted", systemAudio: "granted" } as const;
const bothModels = { models: [{ ...asr, present: true }, { ...diarizer, present: true }] };
const ready = { permissions: granted, modelsStatus: bothModels };

describe("first window", () => {
  it.each([
    [true, { permissions: null, modelsStatus: null }, "main"],
    [false, ready, "onboarding"],
    [null, ready, "main"],
    [null, { permissions: { ...granted, systemAudio: "denied" as const }, modelsStatus: bothModels }, "onboarding"],
    [null, { permissions: granted, modelsStatus: { models: [{ ...asr, present: true }, diarizer] } }, "onboarding"],
    [null, { permissions: granted, modelsStatus: null }, "onboarding"],
  ] as const)("completed %s with %j opens %s", (completed, readiness, window) =>
    expect(firstWindowFor({ onboardingCompleted: completed }, readiness)).toBe(window),
  );

  it.each([
    [true, "main"],
    [false, "onboarding"],
  ] as const)("a start with the stored answer %s asks the engine nothing before opening %s", async (completed, window) => {
    let asked = 0;
    const decision = await decideFirstWindow({
      loadSettings: async () => ({ ...defaultSettings, onboardingCompleted: completed }),
      readiness: async () => {
        asked++;
        return readinessSnapshot({ permissions: async () => granted, models: async () => bothModels, devices: async () => [] });
      },
      save: async () => undefined,
      broadcast: async () => undefined,
    });
    expect(decision.destination).toBe(window);
    expect(asked).toBe(0);
  });

  it("an undecided start asks the engine and stores its answer", async () => {
    const saved: unknown[] = [];
    const decision = await decideFirstWindow({
      loadSettings: async () => ({ ...defaultSettings, onboardingCompleted: null }),
      readiness: () => readinessSnapshot({ permissions: async () => granted, models: async () => bothModels, devices: async () => [] }),
      save: async (patch) => void saved.push(patch),
      broadcast: async () => undefined,
    });
    expect(decision.destination).toBe("main");
    expect(saved).toEqual([{ onboardingCompleted: true, onboardingStep: "done" }]);
  });

  it("tells steps' requirements and frontier moves apart", () => {
    expect(stepRequirementMet("walkthrough", { permissions: null, modelsStatus: null })).toBe(true);
    expect(stepRequirementMet("models", { permissions: null, modelsStatus: { models: [{ ...asr, present: true }, { ...diarizer, id: "x", name: "Speaker model", present: true }] } })).toBe(true);
    expect(advanceFrontier("models", "permissions")).toBe("models");
    expect(advanceFrontier("models", "models")).toBe("preferred-microphone");
    expect(advanceFrontier("done", "done")).toBe("done");
  });
});

describe("onboarding flow", () => {
  it("passes over optional steps while the models download and moves past them once they arrive", () => {
    const downloading = { permissions: granted, modelsStatus: { models: [asr, diarizer] } };
    const flow = new OnboardingFlow("models", false);
    expect(flow.canContinue(downloading)).toBe(false);
    flow.keepSettingUp();
    expect(flow.skip(downloading)).toBeNull();
    expect(flow.state).toMatchObject({ viewed: "excluded-apps", frontier: "models" });
    expect([...flow.state.skipped]).toEqual(["preferred-microphone"]);
    expect(railMark("preferred-microphone", "excluded-apps", "models", true)).toBe("todo");
    expect(railMark("models", "excluded-apps", "models", true)).toBe("current");
    expect(railMark("permissions", "excluded-apps", "models", true)).toBe("done");
    expect(flow.readinessChanged(ready)).toBe("excluded-apps");
    expect(flow.continue(ready)).toBe("walkthrough");
    expect(flow.continue(ready)).toBe("done");
    expect(flow.state.viewed).toBe("done");
  });

  it("reopens a completed setup at welcome without moving its frontier back", () => {
    const flow = new OnboardingFlow("done", true);
    expect(flow.state).toMatchObject({ viewed: "welcome", frontier: "done" });
    expect(flow.continue(ready)).toBeNull();
    expect(flow.state.viewed).toBe("permissions");
    expect(flow.readinessChanged({ permissions: null, modelsStatus: null })).toBeNull();
  });
});

describe("settings controller", () => {
  it("keeps a change made during the first load on top of the loaded values", async () => {
    const world = new FakeWorld();
    world.settings = { ...world.settings, stopGraceS: 30, autoRecord: false };
    let open!: () => void;
    world.loadGate = new Promise((resolve) => (open = resolve));
    const controller = new SettingsController(world.deps());
    const started = controller.start();
    await controller.update({ stopGraceS: 60 });
    expect(controller.snapshot().settings.stopGraceS).toBe(60);
    open();
    await started;
    expect(controller.snapshot()).toMatchObject({ ready: true, settings: { stopGraceS: 60, autoRecord: false } });
    expect(world.broadcasts).toEqual([{ stopGraceS: 60 }]);
  });

  it("shows a failed save's message and keeps the new value on screen", async () => {
    const world = new FakeWorld();
    const controller = new SettingsController(world.deps());
    await controller.start();
    world.failSave = new Error("database is locked");
    await expect(controller.updateOrThrow({ minDurationS: 30 })).rejects.toThrow("database is locked");
    expect(controller.snapshot()).toMatchObject({ error: "database is locked", settings: { minDurationS: 30 } });
  });

  it("takes only the applications from another window's broadcast", async () => {
    const world = new FakeWorld();
    const controller = new SettingsController(world.deps());
    await controller.start();
    await controller.update({ theme: "dark" });
    world.settings = { ...world.settings, theme: "light", seenBundleIds: { "us.zoom.Zoom": "2026-12-13T12:00:00Z" } };
    world.otherWindowBroadcast();
    await settle();
    expect(controller.snapshot().settings).toMatchObject({ theme: "dark", seenBundleIds: { "us.zoom.Zoom": "2026-12-13T12:00:00Z" } });
    expect(controller.excludedAppRows.find((row) => row.bundleId === "us.zoom.Zoom")).toMatchObject({ isDefault: false, lastSeen: "2026-12-13T12:00:00Z" });
  });

  it("records an unticked default application as removed and clears that when ticked again", async () => {
    const world = new FakeWorld();
    const controller = new SettingsController(world.deps());
    await controller.start();
    const id = controller.snapshot().settings.excludedBundleIds[0];
    await controller.toggleExcluded(id, false);
    expect(controller.snapshot().settings.defaultExcludesRemoved).toEqual([id]);
    expect(controller.snapshot().settings.excludedBundleIds).not.toContain(id);
    await controller.toggleExcluded(id, true);
    expect(controller.snapshot().settings).toMatchObject({ defaultExcludesRemoved: [] });
    expect(controller.snapshot().settings.excludedBundleIds.at(-1)).toBe(id);
  });

  it("offers an application known by two ids once, and unticks and ticks both", async () => {
    const world = new FakeWorld();
    const controller = new SettingsController(world.deps());
    await controller.start();
    const names = controller.excludedAppRows.map((row) => row.name);
    expect(names.filter((name) => name === "Volume Control")).toHaveLength(1);
    expect(names.filter((name) => name === "Settings")).toHaveLength(1);
    expect(new Set(names).size).toBe(names.length);
    const both = ["org.pulseaudio.pavucontrol", "pavucontrol"];
    await controller.toggleExcluded("org.pulseaudio.pavucontrol", false);
    expect(controller.snapshot().settings.excludedBundleIds).not.toContain("pavucontrol");
    expect(controller.snapshot().settings.defaultExcludesRemoved).toEqual(both);
    await controller.toggleExcluded("org.pulseaudio.pavucontrol", true);
    expect(controller.snapshot().settings.excludedBundleIds.slice(-2)).toEqual(both);
    expect(controller.snapshot().settings.defaultExcludesRemoved).toEqual([]);
  });

  it("rebinds a preferred microphone that returns with a new identifier", async () => {
    const world = new FakeWorld();
    world.settings = { ...world.settings, preferredInputUids: ["old-uid"], preferredInputNames: { "old-uid": { name: "Desk mic", transport: "usb" } } };
    const controller = new SettingsController(world.deps());
    await controller.start();
    expect(controller.snapshot().settings.preferredInputUids).toEqual(["usb-1"]);
    expect(controller.snapshot().rebindNotice).toBe("Preferred microphone Desk mic reconnected with a new identifier");
  });

  it("re-reads permissions every 1.5 s while focused, never two at once, and stops on blur", async () => {
    const world = new FakeWorld();
    world.permissions = { microphone: "granted", systemAudio: "not_asked" };
    const controller = new SettingsController(world.deps());
    await controller.start();
    controller.focusChanged(true);
    world.permissions = granted;
    world.tick();
    await settle();
    expect(controller.snapshot().permissions).toEqual(granted);
    controller.focusChanged(false);
    world.permissions = { microphone: "denied", systemAudio: "granted" };
    world.tick();
    await settle();
    expect(controller.snapshot().permissions).toEqual(granted);
  });

  it("downloads only what is missing, reports progress, and words failures by kind", async () => {
    const world = new FakeWorld();
    const controller = new SettingsController(world.deps());
    await controller.start();
    const running = controller.prepareModels();
    await settle();
    expect(world.downloads).toEqual([{ missingOnly: true }]);
    world.download?.report({ stage: "models", phase: "downloading", fraction: 0.5, message: "Downloading parakeet" });
    expect(controller.snapshot()).toMatchObject({ downloading: true, modelProgress: { fraction: 0.5 } });
    void controller.prepareModels();
    world.download?.finish();
    await running;
    expect(world.downloads).toHaveLength(1);
    expect(controller.snapshot().downloading).toBe(false);
    expect(controller.snapshot().modelsStatus?.models.every((m) => m.present)).toBe(true);

    const again = controller.prepareModels("diarizer", "redownload");
    await settle();
    expect(world.downloads.at(-1)).toEqual({ only: "diarizer", force: true });
    world.download?.fail(new ModelDownloadFailure("offline", "curl: could not resolve host"));
    await again;
    expect(controller.snapshot().modelErrors).toEqual({ diarizer: "Tolvek couldn't reach the model server. Check your internet connection, then try again." });
  });

  it.each([
    [new ModelDownloadFailure("server", "503"), "The model server had a problem. Try again in a few minutes."],
    [new ModelDownloadFailure("notFound", "404"), "The model files have moved. Update Tolvek, or contact support."],
    [new ModelDownloadFailure("other", "disk full"), "The download didn't finish. Try again."],
    [new Error("Model store is locked."), "Model store is locked."],
  ])("words %s", (error, text) => expect(modelFailureText(error)).toBe(text));

  it("asks the engine for a permission and reads the state again", async () => {
    const world = new FakeWorld();
    world.permissions = { microphone: "not_asked", systemAudio: "granted" };
    const controller = new SettingsController(world.deps());
    await controller.start();
    await controller.askForPermission("microphone");
    expect(controller.snapshot()).toMatchObject({ permissions: granted, requesting: null, readinessError: null });
  });
});

describe("readiness snapshot", () => {
  it("records each failing query apart", async () => {
    const snapshot = await readinessSnapshot({
      permissions: async () => granted,
      models: async () => Promise.reject(new Error("models-status timed out")),
      devices: async () => [microphone("a", "A")],
    });
    expect(snapshot.permissions).toEqual(granted);
    expect(snapshot.modelsStatus).toBeNull();
    expect(snapshot.audioDevices).toHaveLength(1);
    expect(Object.keys(snapshot.errors)).toEqual(["models"]);
  });
});
