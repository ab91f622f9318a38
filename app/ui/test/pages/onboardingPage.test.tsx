// @vitest-environment jsdom
import { act } from "react";
import { afterEach, expect, it, vi } from "vitest";
import { OnboardingPage } from "../../src/onboarding/OnboardingPage";
import { BUILD_HAS_UPDATE_KEY, configuredUpdateHost } from "../../src/updates/UpdateServer";
import { FakeWorld } from "./controllerFakes";
import { byText, click, pageHarness, type PageHarness } from "./support";

let page: PageHarness;
afterEach(() => page.dispose());

const heading = () => page.element.querySelector("h1, h2")?.textContent;
const button = (text: string) => byText(page.element, "button", text) as HTMLButtonElement | undefined;

it("walks the seven steps, with the model download shown in progress, and completes", async () => {
  const world = new FakeWorld();
  world.permissions = { microphone: "granted", systemAudio: "not_asked" };
  page = pageHarness("onboarding");
  await page.render(<OnboardingPage deps={world.deps()} logInteractions={false} />);
  await vi.waitFor(() => expect(heading()).toBe("Welcome to Tolvek"));
  expect(page.element.querySelectorAll(".onboarding-step")).toHaveLength(7);

  await click(button("Get started"));
  expect(heading()).toBe("Allow microphone and system audio");
  expect(button("Continue")?.disabled).toBe(true);
  expect(page.element.textContent).toContain("Continue unlocks when both are allowed");
  await click(button("Allow"));
  await vi.waitFor(() => expect(button("Continue")?.disabled).toBe(false));
  // Both are allowed now: the footer no longer speaks of unlocking.
  expect(page.element.textContent).not.toContain("Continue unlocks");
  expect(world.saved.map((patch) => patch.onboardingStep).filter(Boolean)).toEqual(["permissions", "models"]);

  await click(button("Continue"));
  expect(heading()).toBe("Download the speech models");
  await vi.waitFor(() => expect(world.downloads).toEqual([{ missingOnly: true }]));
  await act(async () => world.download?.report({ stage: "models", phase: "downloading", fraction: 0.42, message: "Downloading parakeet" }));
  const bars = [...page.element.querySelectorAll("[role=progressbar]")];
  expect(bars.map((bar) => bar.getAttribute("aria-valuenow"))).toEqual(["42", "0"]);
  expect(page.element.textContent).toContain("Queued");
  expect(page.element.textContent).toContain("Downloading in the background");

  await click(button("Keep setting up"));
  expect(heading()).toBe("Choose a preferred microphone");
  await click(page.element.querySelector<HTMLElement>("input[type=radio]"));
  expect(world.settings.preferredInputUids).toEqual(["usb-1"]);
  await click(button("Continue"));
  expect(heading()).toBe("Apps Tolvek never records");
  await click(button("Skip"));
  expect(heading()).toBe("Start and find a meeting");
  await click(button("Continue"));
  expect(heading()).toBe("Almost done");
  expect(button("Open Tolvek")?.disabled).toBe(true);
  expect(page.element.textContent).toContain("Waiting for speech and speaker models before Tolvek can open.");

  await act(async () => world.download?.finish());
  await vi.waitFor(() => expect(heading()).toBe("Tolvek is ready"));
  expect(world.settings.onboardingStep).toBe("done");
  await click(button("Open Tolvek"));
  await vi.waitFor(() => expect(page.payloadsOf("tolvek:onboarding-complete")).toHaveLength(1));
  expect(world.settings).toMatchObject({ onboardingCompleted: true, onboardingStep: "done", autoRecord: true });
});

it("shows the update switch as this build can use it: off and still without an update key, naming the server only with one", async () => {
  const world = new FakeWorld();
  expect(world.settings.autoCheckUpdates).toBe(true);
  page = pageHarness("onboarding");
  await page.render(<OnboardingPage deps={world.deps()} logInteractions={false} />);
  await vi.waitFor(() => expect(heading()).toBe("Welcome to Tolvek"));
  const toggle = page.element.querySelector<HTMLInputElement>('input[role="switch"][aria-labelledby="auto-updates-title"]')!;
  expect([toggle.checked, toggle.disabled]).toEqual([BUILD_HAS_UPDATE_KEY, !BUILD_HAS_UPDATE_KEY]);
  const help = page.element.querySelector("#auto-updates-help")?.textContent ?? "";
  expect(help).toContain("Meeting audio and transcripts are not sent.");
  expect(help.includes(configuredUpdateHost()!)).toBe(BUILD_HAS_UPDATE_KEY);
  expect(help.includes("Updates are not set up for this build.")).toBe(!BUILD_HAS_UPDATE_KEY);
  await click(toggle);
  expect(world.saved.some((patch) => "autoCheckUpdates" in patch)).toBe(BUILD_HAS_UPDATE_KEY);
});

it("offers the installed and default applications of this system for exclusion, searched, and no macOS ones", async () => {
  const world = new FakeWorld();
  world.settings = { ...world.settings, onboardingStep: "excluded-apps" };
  world.installedApps = [
    { id: "org.gnome.SoundRecorder", name: "Sound Recorder" },
    { id: "com.github.nicotine-plus", name: "Nicotine+" },
    { id: "net.sourceforge.speech.Dictation", name: "Speech Note" },
    { id: "dev.tolvek.app", name: "Tolvek" },
  ];
  page = pageHarness("onboarding");
  await page.render(<OnboardingPage deps={world.deps()} logInteractions={false} />);
  await vi.waitFor(() => expect(heading()).toBe("Apps Tolvek never records"));
  const names = () => [...page.element.querySelectorAll(".onboarding-app strong")].map((name) => name.textContent);
  await vi.waitFor(() => expect(names()).toContain("Speech Note"));
  for (const macOnly of ["Siri", "macOS Dictation and Siri", "Voice Memos", "MacWhisper", "Krisp"]) expect(names()).not.toContain(macOnly);
  expect(names()).not.toContain("Tolvek");
  expect(names().filter((name) => name === "Sound Recorder")).toHaveLength(1);
  expect(names()).toEqual([...names()].sort((a, b) => a!.localeCompare(b!, undefined, { sensitivity: "base" })));
  const search = page.element.querySelector<HTMLInputElement>("input[aria-label='Search apps']")!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(search, "speech");
    search.dispatchEvent(new Event("input", { bubbles: true }));
  });
  expect(names()).toEqual(["Speech Note"]);
  await click(page.element.querySelector<HTMLInputElement>(".onboarding-app input[type=checkbox]"));
  await vi.waitFor(() => expect(world.settings.excludedBundleIds).toContain("net.sourceforge.speech.Dictation"));
});

it("quits on Escape before setup is complete and only hides afterwards", async () => {
  const world = new FakeWorld();
  page = pageHarness("onboarding");
  page.host.windows.set("onboarding", { visible: true });
  await page.render(<OnboardingPage deps={world.deps()} logInteractions={false} />);
  await vi.waitFor(() => expect(heading()).toBe("Welcome to Tolvek"));
  await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
  await vi.waitFor(() => expect(page.host.exitCode).toBe(0));

  page.dispose();
  world.settings = { ...world.settings, onboardingCompleted: true, onboardingStep: "done", autoRecord: false };
  page = pageHarness("onboarding");
  page.host.windows.set("onboarding", { visible: true });
  await page.render(<OnboardingPage deps={world.deps()} logInteractions={false} />);
  await vi.waitFor(() => expect(heading()).toBe("Welcome to Tolvek"));
  await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
  await vi.waitFor(() => expect(page.host.windows.get("onboarding")?.visible).toBe(false));
  expect(page.host.exitCode).not.toBe(0);
});
