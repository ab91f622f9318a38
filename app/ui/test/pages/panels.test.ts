import { describe, expect, it } from "vitest";
import { dragTargetIndex } from "../../src/settings/MicrophoneList";
import { APPROVAL_MESSAGE, disableLaunchAtLogin, enableLaunchAtLogin, isLaunchAtLoginOn, migrateLegacyLoginItem, type LoginItemService } from "../../src/settings/LoginItem";
import { modelSizeText, onboardingModelStatus, settingsStatusText } from "../../src/settings/ModelsPresentation";
import { asr, diarizer } from "./controllerFakes";

describe("models panel", () => {
  const models = [asr, diarizer];
  it("queues the speaker model while the speech model downloads", () => {
    const view = { downloading: true, activeRole: null, progress: { stage: "models", fraction: 0.3, message: "Downloading parakeet" } };
    expect(onboardingModelStatus(models, 0, view)).toEqual({ text: "30%", percent: 30 });
    expect(onboardingModelStatus(models, 1, view)).toEqual({ text: "Queued", percent: 0 });
    expect(settingsStatusText(models, 0, view)).toBe("Downloading… 30%");
  });

  it("gives an anonymous report to the first model in onboarding only", () => {
    const view = { downloading: true, activeRole: null, progress: { stage: "models", fraction: 0.5 } };
    expect(onboardingModelStatus(models, 0, view).text).toBe("50%");
    expect(settingsStatusText(models, 0, view)).toBe("Not downloaded");
  });

  it.each([
    [{ ...asr, present: true, bytes: 3 * 1048576 }, "3.0 MB"],
    [{ ...asr, present: true, bytes: 0 }, "Size unavailable"],
    [asr, "about 460 MB"],
    [diarizer, "about 21 MB"],
    [{ ...asr, id: "other", name: "Other" }, "Size unavailable"],
  ])("sizes %j as %s", (model, text) => expect(modelSizeText(model)).toBe(text));
});

describe("preferred microphones drag", () => {
  const midpoints = [20, 60, 100];
  it.each([
    [0, 39, 0],
    [0, 61, 1],
    [0, 140, 2],
    [2, 59, 1],
    [2, 5, 0],
    [1, 60, 1],
  ])("row %d dragged to a centre at %d lands at %d", (from, centre, to) => expect(dragTargetIndex(from, midpoints, centre)).toBe(to));
});

describe("launch at login", () => {
  function service(states: string[], legacy = { present: false, status: "notFound" }) {
    const calls: string[] = [];
    const svc: LoginItemService = {
      status: async () => states.shift() ?? "notRegistered",
      register: async () => void calls.push("register"),
      unregister: async () => void calls.push("unregister"),
      legacyPresent: async () => legacy.present,
      legacyStatus: async () => legacy.status,
      removeLegacy: async () => void calls.push("removeLegacy"),
      warn: (message) => void calls.push(`warn ${message}`),
    };
    return { svc, calls };
  }

  it("reports an entry waiting for approval and removes only what is registered", async () => {
    const waiting = service(["requiresApproval"]);
    await expect(enableLaunchAtLogin(waiting.svc)).rejects.toThrow(APPROVAL_MESSAGE);
    const off = service(["notRegistered"]);
    await disableLaunchAtLogin(off.svc);
    expect(off.calls).toEqual([]);
    const on = service(["enabled"]);
    await disableLaunchAtLogin(on.svc);
    expect(on.calls).toEqual(["unregister"]);
  });

  it("moves an active legacy item to the new entry", async () => {
    const legacy = service(["notRegistered", "enabled"], { present: true, status: "enabled" });
    await migrateLegacyLoginItem(legacy.svc);
    expect(legacy.calls).toEqual(["register", "removeLegacy"]);
    expect(await isLaunchAtLoginOn(service(["notRegistered"], { present: true, status: "enabled" }).svc)).toBe(true);
  });
});
