// @vitest-environment jsdom
// The Keyboard settings page: its groups and filter, the conflict messages and the Reset and
// Clear buttons, and recording a new shortcut with the global mute shortcut held meanwhile.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { commandTable, type CommandDefinition } from "../../src/shortcuts/CommandTable";
import { chordDisplayText, parseChordText } from "../../src/shortcuts/KeyChord";
import { KeyboardSettingsPage, MUTE_COMMAND, type KeyboardSettingsPageProps } from "../../src/shortcuts/KeyboardSettingsPage";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const sheet = { group: "global" as const, row: "x", order: 1 };
const definitions: CommandDefinition[] = [
  { id: "a.one", title: "One", scopes: ["global"], defaultBinding: parseChordText("Control+KeyK"), shortcutSheet: sheet },
  { id: "b.two", title: "Two", scopes: ["meeting"], defaultBinding: null, shortcutSheet: sheet },
  { id: MUTE_COMMAND, title: "Toggle microphone mute", scopes: ["global"], defaultBinding: null, shortcutSheet: sheet, systemWide: true },
];

let root: Root | null = null;
let element: HTMLElement | null = null;
afterEach(() => {
  act(() => root?.unmount());
  element?.remove();
  root = null;
});

function render(props: Partial<KeyboardSettingsPageProps> = {}) {
  const changes: Array<[string, string | null]> = [];
  const all: KeyboardSettingsPageProps = {
    definitions,
    overrides: {},
    onBindingChange: async (id, chord) => void changes.push([id, chord]),
    capture: async () => undefined,
    muteError: null,
    ...props,
  };
  element = document.createElement("div");
  document.body.append(element);
  act(() => {
    root = createRoot(element!);
    root.render(<KeyboardSettingsPage {...all} />);
  });
  return changes;
}

const rowOf = (title: string) =>
  [...document.querySelectorAll<HTMLElement>(".keyboard-row")].find((row) => row.querySelector(".keyboard-row-title")?.textContent === title);
const rowTitles = () => [...document.querySelectorAll(".keyboard-row-title")].map((title) => title.textContent);
const button = (label: string) => document.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`);
const recorderOf = (title: string) => rowOf(title)!.querySelector<HTMLButtonElement>(".shortcut-recorder")!;
async function filterBy(text: string) {
  const field = document.querySelector<HTMLInputElement>('input[aria-label="Filter shortcuts"]')!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, text);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
// A fresh page with the named row's recorder listening for a chord.
async function recording(title: string, props: Partial<KeyboardSettingsPageProps> = {}) {
  act(() => root?.unmount());
  const changes = render(props);
  const recorder = recorderOf(title);
  recorder.focus();
  await act(async () => recorder.click());
  return { changes, recorder };
}
const keyDown = (init: KeyboardEventInit) =>
  act(async () => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })));
const keyUp = (init: KeyboardEventInit) =>
  act(async () => void document.activeElement!.dispatchEvent(new KeyboardEvent("keyup", { bubbles: true, cancelable: true, ...init })));

describe("keyboard settings page", () => {
  it("groups the whole command table by first scope into the two columns", () => {
    render({ definitions: commandTable });
    const titles = (column: number) =>
      [...document.querySelectorAll(".shortcut-column")[column].querySelectorAll("h3")].map((heading) => heading.textContent);
    expect(titles(0)).toEqual(["Global", "Meetings list", "Speaker", "Speakers"]);
    expect(titles(1)).toEqual(["Meeting", "Dialogs and command bar"]);
    expect(document.querySelectorAll(".keyboard-row")).toHaveLength(commandTable.length);
  });

  it("filters by title and id", async () => {
    render({ definitions: commandTable });
    await filterBy("  MIC-MUTE ");
    expect(rowTitles()).toEqual(["Toggle microphone mute"]);
  });

  it("tells the later of two conflicting commands, or the listed one when its partner is filtered out", async () => {
    const changes = render({ overrides: { "b.two": "Control+KeyK" } });
    expect(rowOf("One")!.className).toBe("keyboard-row");
    expect(rowOf("Two")!.className).toBe("keyboard-row has-conflict");
    expect(rowOf("Two")!.querySelector(".keyboard-row-message")!.textContent).toBe("⚠ Conflicts with One");
    // Only the overridden one of the pair can be reset.
    expect(button("Reset One to default")).toBeNull();
    await act(async () => button("Reset Two to default")!.click());
    expect(changes).toEqual([["b.two", null]]);
    await filterBy("one");
    expect(rowOf("One")!.querySelector(".keyboard-row-message")!.textContent).toBe("⚠ Conflicts with Two");
  });

  it("offers Clear for the mute toggle only while it has a chord, and shows its registration error", async () => {
    render({ muteError: "The shortcut is taken by another application." });
    expect(button("Clear Toggle microphone mute shortcut")).toBeNull();
    expect(recorderOf("Toggle microphone mute").textContent).toBe("Not set");
    expect(rowOf("Toggle microphone mute")!.querySelector(".keyboard-row-message")!.textContent).toBe(
      "⚠ The shortcut is taken by another application.",
    );
    act(() => root?.unmount());
    const changes = render({ overrides: { [MUTE_COMMAND]: "Control+Alt+KeyM" } });
    await act(async () => button("Clear Toggle microphone mute shortcut")!.click());
    expect(changes).toEqual([[MUTE_COMMAND, null]]);
  });
});

describe("recording a shortcut", () => {
  it("takes keys only once the capture is acknowledged, keeps them from the page and ends the capture after the change", async () => {
    let acknowledge = () => {};
    let saved = () => {};
    const capture = vi.fn((on: boolean) => (on ? new Promise<void>((resolve) => (acknowledge = resolve)) : Promise.resolve()));
    const changes: Array<[string, string | null]> = [];
    render({
      capture,
      onBindingChange: (id, chord) => {
        changes.push([id, chord]);
        return new Promise<void>((resolve) => (saved = resolve));
      },
    });
    const page = vi.fn();
    document.addEventListener("keydown", page);
    const recorder = recorderOf("One");
    const shown = chordDisplayText(parseChordText("Control+KeyK"));
    expect(recorder.getAttribute("aria-label")).toBe(`One shortcut, current binding ${shown}`);
    recorder.focus();
    await act(async () => recorder.click());
    expect(recorder.textContent).toBe("Press shortcut");
    expect(recorder.getAttribute("aria-label")).toBe(`One shortcut, recording new shortcut, current binding ${shown}`);
    expect(capture.mock.calls).toEqual([[true]]);

    await keyDown({ code: "KeyJ", key: "j", ctrlKey: true });
    expect(changes).toEqual([]);
    await act(async () => acknowledge());
    await keyDown({ code: "ShiftLeft", key: "Shift", shiftKey: true });
    expect(changes).toEqual([]);
    await keyDown({ code: "KeyJ", key: "J", ctrlKey: true, shiftKey: true });
    expect(changes).toEqual([["a.one", "Control+Shift+KeyJ"]]);
    expect(page).not.toHaveBeenCalled();
    expect(recorder.textContent).not.toBe("Press shortcut");
    expect(capture.mock.calls).toEqual([[true]]);
    await act(async () => saved());
    await vi.waitFor(() => expect(capture.mock.calls).toEqual([[true], [false]]));
    document.removeEventListener("keydown", page);
  });

  it.each([
    ["Escape", () => keyDown({ code: "Escape", key: "Escape" })],
    ["leaving the button", () => act(async () => recorderOf("One").blur())],
  ])("stops without a change on %s", async (_, end) => {
    const capture = vi.fn(async () => undefined);
    const { changes, recorder } = await recording("One", { capture });
    await end();
    expect(recorder.textContent).not.toBe("Press shortcut");
    await keyDown({ code: "KeyJ", key: "j", ctrlKey: true });
    expect(changes).toEqual([]);
    await vi.waitFor(() => expect(capture.mock.calls).toEqual([[true], [false]]));
  });

  // What the Linux web view reports under other layouts: the code names the key's place
  // whatever it prints, and the shell grabs that place, so the code is what is kept.
  it.each([
    ["German ö", [{ code: "Semicolon", key: "ö", ctrlKey: true }], "Control+Semicolon"],
    ["German ß", [{ code: "Minus", key: "ß", ctrlKey: true, altKey: true }], "Control+Alt+Minus"],
    ["German Z (the key left of X)", [{ code: "KeyY", key: "z", ctrlKey: true }], "Control+KeyY"],
    ["a dead key", [{ code: "Equal", key: "Dead", ctrlKey: true }], "Control+Equal"],
    ["the key left of Z", [{ code: "IntlBackslash", key: "<", ctrlKey: true }], "Control+IntlBackslash"],
    ["a Cyrillic letter", [{ code: "KeyD", key: "в", ctrlKey: true, shiftKey: true }], "Control+Shift+KeyD"],
    ["an AZERTY digit without Shift", [{ code: "Digit1", key: "&", ctrlKey: true }], "Control+Digit1"],
    ["the Japanese yen key", [{ code: "IntlYen", key: "¥", altKey: true }], "Alt+IntlYen"],
    // Keys the web view cannot place, and the Super key itself, are no chord: the next key is.
    ["a key without a name", [{ code: "Unidentified", key: "AltGraph" }, { code: "KeyJ", key: "j", ctrlKey: true }], "Control+KeyJ"],
    ["Super alone, then a key", [{ code: "OSLeft", key: "Super" }, { code: "KeyJ", key: "j", ctrlKey: true }], "Meta+Control+KeyJ"],
  ])("keeps %s as the key's code", async (_, presses, recorded) => {
    const { changes } = await recording("Toggle microphone mute");
    for (const press of presses) await keyDown(press);
    expect(changes).toEqual([[MUTE_COMMAND, recorded]]);
  });

  it("gives a Meta chord for a key pressed with Super held to the system-wide command only", async () => {
    // The web view reports no modifier for Super: the recorder follows the key itself.
    let { changes, recorder } = await recording("Toggle microphone mute");
    await keyDown({ code: "OSRight", key: "Super" });
    await keyUp({ code: "OSRight", key: "Super" });
    await keyDown({ code: "OSLeft", key: "Super" });
    await keyDown({ code: "KeyM", key: "m" });
    expect(changes).toEqual([[MUTE_COMMAND, "Meta+KeyM"]]);

    // Super let go in between: a plain key.
    ({ changes, recorder } = await recording("One"));
    await keyDown({ code: "OSLeft", key: "Super" });
    await keyUp({ code: "OSLeft", key: "Super" });
    await keyDown({ code: "KeyM", key: "m", ctrlKey: true });
    expect(changes).toEqual([["a.one", "Control+KeyM"]]);

    // The page's own keys never see Super: a key pressed with it held is no chord there.
    ({ changes, recorder } = await recording("One"));
    await keyDown({ code: "OSLeft", key: "Super" });
    await keyDown({ code: "KeyM", key: "m", ctrlKey: true });
    expect(changes).toEqual([]);
    expect(recorder.textContent).toBe("Press shortcut");
  });
});
