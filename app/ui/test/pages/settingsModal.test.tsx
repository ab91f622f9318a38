// @vitest-environment jsdom
import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { readFileSync, writeFileSync } from "node:fs";
import { deleteRule, listRules, saveRule } from "../../src/dictionary/DictionaryStore";
import { SettingsModal, type SettingsTarget } from "../../src/settings/SettingsModal";
import { searchDestinations } from "../../src/settings/SettingsPages";
import { CommandRegistry } from "../../src/shortcuts/CommandRegistry";
import { UpdateController } from "../../src/updates/UpdateController";
import { useLibrary } from "../library/support/library";
import { FakeWorld } from "./controllerFakes";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("settings search", () => {
  it.each([
    ["taskbar", [["Taskbar presence", "general"]]],
    ["permissions", [["Permissions", "permissions"]]],
    ["updates", [["Updates", "about"]]],
    ["  ", []],
  ])("%j finds %j", (query, found) =>
    expect(searchDestinations(query).map((entry) => [entry.title, entry.pageId])).toEqual(found),
  );
});

describe("settings overlay", () => {
  const library = useLibrary();
  let root: Root | null = null;
  let element: HTMLElement;
  afterEach(() => {
    act(() => root?.unmount());
    element?.remove();
  });

  async function open(pageId: string, world = new FakeWorld(), registry: CommandRegistry | null = null, updates?: UpdateController) {
    library();
    const targets: SettingsTarget[] = [];
    let closed = 0;
    function Host() {
      const [target, setTarget] = useState<SettingsTarget>({ pageId });
      return (
        <SettingsModal
          target={target}
          deps={world.deps()}
          registry={registry}
          {...(updates ? { updates } : {})}
          onTargetChange={(next) => (targets.push(next), setTarget(next))}
          onClose={() => closed++}
          loginItems={{
            status: async () => "notRegistered",
            register: async () => undefined,
            unregister: async () => undefined,
            legacyPresent: async () => false,
            legacyStatus: async () => "notFound",
            removeLegacy: async () => undefined,
            warn: () => undefined,
          }}
        />
      );
    }
    element = document.createElement("div");
    document.body.append(element);
    await act(async () => {
      root = createRoot(element);
      root.render(<Host />);
    });
    await vi.waitFor(() => expect(element.querySelector("[data-settings-ready=true]")).not.toBeNull());
    return { world, targets, closed: () => closed };
  }

  const type = async (input: HTMLInputElement, text: string) => {
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  const key = (target: Element, name: string) => act(async () => void target.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true })));

  const switchNamed = (title: string) =>
    [...element.querySelectorAll<HTMLElement>(".ui-settings-row")].find((row) => row.textContent?.includes(title))!.querySelector<HTMLInputElement>("input[role=switch]")!;

  it("saves the update switch from the stored value, then checks once automatic checks are on", async () => {
    const world = new FakeWorld();
    world.settings = { ...world.settings, autoCheckUpdates: false };
    const check = vi.fn(async () => null);
    const updates = new UpdateController({ check, restart: async () => undefined, runtime: () => null, meetingsFinal: async () => true });
    await open("about", world, null, updates);
    expect(element.querySelector("#settings-about")?.textContent).toContain("Report a problem");
    const toggle = switchNamed("Automatically check for updates");
    expect(toggle.checked).toBe(false);
    await act(async () => toggle.click());
    await vi.waitFor(() => expect(check).toHaveBeenCalledTimes(1));
    expect(world.saved).toContainEqual({ autoCheckUpdates: true });
  });

  describe("hide widget from screen sharing", () => {
    const protectionSwitch = () => element.querySelector<HTMLInputElement>("#widget-hide-from-capture input[role=switch]")!;
    const rowText = () => element.querySelector("#widget-hide-from-capture")!.textContent ?? "";

    it("is off and disabled with the reason where the desktop has no capture protection, whatever is stored", async () => {
      const world = new FakeWorld();
      world.settings = { ...world.settings, widgetHideFromCapture: true };
      await open("general", world);
      expect(protectionSwitch().checked).toBe(false);
      expect(protectionSwitch().disabled).toBe(true);
      expect(rowText()).toContain("Not available on this desktop");
      await act(async () => protectionSwitch().click());
      expect(protectionSwitch().checked).toBe(false);
      expect(world.saved).not.toContainEqual({ widgetHideFromCapture: true });
      expect(world.protections).toEqual([]);
    });

    it("turns back off with the reason when the widget cannot be protected", async () => {
      const world = new FakeWorld();
      world.captureProtection = true;
      world.protectFailure = "the window manager refused";
      await open("general", world);
      expect(protectionSwitch().disabled).toBe(false);
      await act(async () => protectionSwitch().click());
      await vi.waitFor(() => expect(element.textContent).toContain("The widget could not be hidden from screen sharing: the window manager refused"));
      expect(protectionSwitch().checked).toBe(false);
      expect(world.saved).not.toContainEqual({ widgetHideFromCapture: true });
    });

    it("turns on once the widget is protected, and off again", async () => {
      const world = new FakeWorld();
      world.captureProtection = true;
      await open("general", world);
      await act(async () => protectionSwitch().click());
      await vi.waitFor(() => expect(world.saved).toContainEqual({ widgetHideFromCapture: true }));
      expect(world.protections).toEqual([true]);
      expect(protectionSwitch().checked).toBe(true);
      expect(rowText()).not.toContain("Not available");
      await act(async () => protectionSwitch().click());
      await vi.waitFor(() => expect(world.saved).toContainEqual({ widgetHideFromCapture: false }));
      expect(protectionSwitch().checked).toBe(false);
    });
  });

  it("saves the developer switches through the settings of the overlay", async () => {
    const { world } = await open("developer");
    for (const [title, field] of [["Debug capture", "debugCapture"], ["Interaction log", "interactionLog"]] as const) {
      const toggle = switchNamed(title);
      expect(toggle.checked).toBe(true);
      await act(async () => toggle.click());
      await vi.waitFor(() => expect(world.saved).toContainEqual({ [field]: false }));
      expect(toggle.checked).toBe(false);
    }
  });

  it("opens a searched destination with Enter, clears the query with one Escape and closes with the next", async () => {
    const { targets, closed } = await open("about");
    const field = element.querySelector<HTMLInputElement>("input[aria-label='Search settings']")!;
    await type(field, "taskbar");
    expect(element.querySelector("[aria-label='Setting destinations']")?.textContent).toBe("Taskbar presence General");
    await key(field, "Enter");
    expect(targets.at(-1)).toEqual({ pageId: "general", elementId: "dock-mode" });
    expect(field.value).toBe("");
    await type(field, "dict");
    await key(field, "Escape");
    expect(field.value).toBe("");
    expect(closed()).toBe(0);
    await key(field, "Escape");
    expect(closed()).toBe(1);
  });

  it("saves 120 for a stop grace of 500 while the field keeps what was typed", async () => {
    const { world } = await open("automatic-recording");
    const field = element.querySelector<HTMLInputElement>("#stop-grace-input")!;
    await type(field, "500");
    expect(world.saved.at(-1)).toEqual({ stopGraceS: 120 });
    expect(field.value).toBe("500");
  });

  it("keeps audio for ever after a 0 and empties the field", async () => {
    const world = new FakeWorld();
    world.settings = { ...world.settings, retentionDays: 30 };
    await open("recording-limits", world);
    const field = element.querySelector<HTMLInputElement>("#retention-input")!;
    const shown = () => field.closest(".number-stepper-value")!.textContent + (field.value === "" ? field.placeholder : field.value);
    expect(field.value).toBe("30");
    expect(shown()).toBe("days30");
    await type(field, "0");
    expect(world.saved.at(-1)).toEqual({ retentionDays: null });
    expect(field.value).toBe("");
    expect(field.placeholder).toBe("forever");
    // "forever", not "forever days".
    expect(shown()).toBe("forever");
    // Wide enough for the whole placeholder, not its first letter.
    expect(field.size).toBeGreaterThanOrEqual("forever".length);
    await type(field, "soon");
    expect(world.saved.at(-1)).toEqual({ retentionDays: null });
  });

  it("names the trusted voiceprint steppers", async () => {
    await open("speaker-matching");
    for (const [id, name] of [["min-meetings", "Minimum trusted meetings"], ["min-voiceprints", "Minimum trusted voiceprints"]]) {
      const field = element.querySelector<HTMLInputElement>(`#${id}`)!;
      expect([...field.labels!].map((label) => label.textContent)).toEqual([name]);
    }
  });

  it.each([
    ["preferred-microphones", "Tolvek uses the first connected microphone in this order. Drag to reorder."],
    ["models", "Download speech and speaker models before your first meeting."],
  ])("says the %s page's description once", async (pageId, description) => {
    await open(pageId);
    expect(element.querySelector(".settings-page-header")?.textContent).toContain(description);
    expect(element.textContent!.split(description)).toHaveLength(2);
  });

  it("refuses a relative export folder", async () => {
    await open("export");
    const field = element.querySelector<HTMLInputElement>("#export-directory")!;
    await type(field, "Notes");
    await act(async () => void field.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    expect(element.textContent).toContain("Enter an absolute folder path.");
  });

  it("exports the dictionary and imports it back after its line ends became CRLF", async () => {
    await saveRule({ source: "teh", replacement: "the" });
    await saveRule({ source: "cube ctl", replacement: "kubectl" });
    await open("dictionary");
    const click = (text: string) =>
      act(async () => [...element.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === text)?.click());
    await vi.waitFor(() => expect(element.textContent).toContain("cube ctl"));
    await click("Export dictionary");
    await vi.waitFor(() => expect(element.textContent).toMatch(/Exported 2 rules to (\/.*dictionary\.json)/));
    const path = /Exported 2 rules to (\/\S*dictionary\.json)/.exec(element.textContent ?? "")![1];
    writeFileSync(path, readFileSync(path, "utf8").replace(/\n/g, "\r\n"));
    for (const rule of await listRules()) await deleteRule(rule.id);
    await click("Import dictionary");
    await vi.waitFor(() => expect(element.textContent).toContain(`Imported 2 rules from ${path} (2 new, 0 updated, 0 unchanged)`));
    expect((await listRules()).map((rule) => [rule.source, rule.replacement]).sort()).toEqual([
      ["cube ctl", "kubectl"],
      ["teh", "the"],
    ]);
    expect(element.textContent).toContain("teh");
  });

  it("groups a long dictionary by letter behind an index whose arrow keys move among the letters with rules", async () => {
    for (const source of ["zeta", "Éclair", "apple", "Banana", "alpha", "3d print", "_tag", "kube", "mango", "nope", "omega", "pear", "quark", "ring", "sigma"]) {
      await saveRule({ source, replacement: source.toUpperCase() });
    }
    await open("dictionary");
    const page = element.querySelector("#settings-dictionary")!;
    await vi.waitFor(() => expect(page.querySelectorAll(".dictionary-group").length).toBeGreaterThan(0));
    expect(page.textContent).toContain("Fix stable mishearings after transcription. Rules apply to new and existing meetings.");
    const index = page.querySelector("[aria-label='Dictionary letter index']")!;
    const letters = [...index.querySelectorAll<HTMLButtonElement>("button")];
    expect(letters.map((button) => button.textContent)).toEqual([..."ABCDEFGHIJKLMNOPQRSTUVWXYZ", "0–9", "#"]);
    expect(letters.filter((button) => !button.disabled).map((button) => button.getAttribute("aria-label"))).toEqual(
      ["A", "B", "E", "K", "M", "N", "O", "P", "Q", "R", "S", "Z", "0–9", "#"].map((letter) => `Jump to ${letter} rules`),
    );
    expect(letters[2].getAttribute("aria-label")).toBe("No rules for C");
    expect(letters.filter((button) => button.tabIndex === 0).map((button) => button.textContent)).toEqual(["A"]);
    letters[0].focus();
    await key(letters[0], "ArrowRight");
    expect(document.activeElement?.textContent).toBe("B");
    await key(document.activeElement!, "End");
    expect(document.activeElement?.textContent).toBe("#");
    expect(letters.filter((button) => button.tabIndex === 0).map((button) => button.textContent)).toEqual(["#"]);
    const groups = [...page.querySelectorAll(".dictionary-group")].map((group) => [
      group.querySelector("h4")!.textContent,
      [...group.querySelectorAll("li strong")].map((strong) => strong.textContent),
    ]);
    expect(groups.slice(0, 3)).toEqual([
      ["A 2", ["alpha", "apple"]],
      ["B 1", ["Banana"]],
      ["E 1", ["Éclair"]],
    ]);
    expect(groups.slice(-2)).toEqual([
      ["0–9 1", ["3d print"]],
      ["# 1", ["_tag"]],
    ]);
    expect(page.textContent).toContain("15 rules");
    await type(page.querySelector<HTMLInputElement>("#dictionary-find")!, "ALPHA");
    expect(page.textContent).toContain("1 of 15 rules");
    expect([...page.querySelectorAll(".dictionary-group h4")].map((heading) => heading.textContent)).toEqual(["A 1"]);
  });

  it("adds a rule in a modal that takes the focus and gives it back to Add rule when it closes", async () => {
    const { closed } = await open("dictionary");
    const add = [...element.querySelectorAll<HTMLButtonElement>("button")].find((button) => button.textContent === "Add rule")!;
    add.focus();
    await act(async () => add.click());
    const dialog = await vi.waitFor(() => {
      const found = document.querySelector<HTMLElement>("[role=dialog][aria-modal=true].dictionary-editor");
      expect(found).not.toBeNull();
      return found!;
    });
    expect(dialog.querySelector("h2")?.textContent).toBe("Add dictionary rule");
    expect(document.activeElement?.id).toBe("rule-heard-as");
    // Tab from the editor's last control stays in the editor (it never reaches Import behind it).
    const last = [...dialog.querySelectorAll<HTMLElement>("input, button")].at(-1)!;
    last.focus();
    await key(last, "Tab");
    expect(dialog.contains(document.activeElement)).toBe(true);
    await key(document.activeElement!, "Escape");
    await vi.waitFor(() => expect(document.querySelector(".dictionary-editor")).toBeNull());
    await vi.waitFor(() => expect(document.activeElement).toBe(add));
    expect(closed()).toBe(0);
  });

  it("says in a sentence that there is no dictionary file to import", async () => {
    await open("dictionary");
    await act(async () => [...element.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Import dictionary")!.click());
    await vi.waitFor(() => expect(element.textContent).toMatch(/Could not read \/\S*\/dictionary\.txt: no such file/));
    expect(element.textContent).not.toContain("ENOENT");
  });

  it("saves a recorded shortcut and puts every shortcut back with Reset all to defaults", async () => {
    const world = new FakeWorld();
    world.settings = { ...world.settings, shortcutBindings: { "navigation.meetings": "Control+Alt+Digit9" } };
    await open("keyboard", world);
    const recorder = element.querySelector<HTMLButtonElement>('button[aria-label^="Toggle microphone mute shortcut"]')!;
    recorder.focus();
    await act(async () => recorder.click());
    await act(async () => {
      await Promise.resolve();
      recorder.dispatchEvent(new KeyboardEvent("keydown", { code: "KeyM", key: "m", ctrlKey: true, altKey: true, bubbles: true }));
    });
    const both = { "navigation.meetings": "Control+Alt+Digit9", "recording.toggle-mic-mute": "Control+Alt+KeyM" };
    await vi.waitFor(() => expect(world.saved).toContainEqual({ shortcutBindings: both }));
    const resetAll = [...element.querySelectorAll("button")].find((button) => button.textContent === "Reset all to defaults")!;
    await act(async () => resetAll.click());
    await vi.waitFor(() => expect(world.saved.at(-1)).toEqual({ shortcutBindings: {} }));
    expect(element.querySelector('button[aria-label="Toggle microphone mute shortcut, current binding not set"]')).not.toBeNull();
  });

  it("asks before removing a preferred microphone inside the main window, and removes at once without its commands", async () => {
    const world = new FakeWorld();
    world.settings = { ...world.settings, preferredInputUids: ["usb-1"], preferredInputNames: { "usb-1": { name: "Desk mic", transport: "usb" } } };
    await open("preferred-microphones", world, new CommandRegistry());
    const removeButton = () => element.querySelector<HTMLButtonElement>('button[aria-label="Remove Desk mic"]')!;
    await vi.waitFor(() => expect(removeButton()).not.toBeNull());
    await act(async () => removeButton().click());
    const dialog = await vi.waitFor(() => {
      const found = [...document.querySelectorAll("h2")].find((h) => h.textContent === "Remove Desk mic from preferred microphones?");
      expect(found).toBeDefined();
      return found!.closest<HTMLElement>("[role=dialog], [role=alertdialog]") ?? document.body;
    });
    expect(dialog.textContent).toContain("You can add this microphone again later.");
    expect(world.saved.some((patch) => "preferredInputUids" in patch)).toBe(false);
    const confirm = [...dialog.querySelectorAll("button")].find((button) => button.textContent === "Remove")!;
    await act(async () => confirm.click());
    await vi.waitFor(() => expect(world.saved).toContainEqual(expect.objectContaining({ preferredInputUids: [] })));

    act(() => root?.unmount());
    element.remove();
    const direct = new FakeWorld();
    direct.settings = { ...direct.settings, preferredInputUids: ["usb-1"], preferredInputNames: { "usb-1": { name: "Desk mic", transport: "usb" } } };
    await open("preferred-microphones", direct);
    await vi.waitFor(() => expect(removeButton()).not.toBeNull());
    await act(async () => removeButton().click());
    await vi.waitFor(() => expect(direct.saved).toContainEqual(expect.objectContaining({ preferredInputUids: [] })));
  });

  it("takes the filter and dismiss commands of the main window's registry while open", async () => {
    const registry = new CommandRegistry();
    const { closed } = await open("general", new FakeWorld(), registry);
    await act(async () => registry.action("help.filter")?.run());
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Search settings");
    await act(async () => registry.action("overlay.dismiss")?.run());
    expect(closed()).toBe(1);
  });
});
