// @vitest-environment jsdom
// Chord text, the chord shown to the user, conflicts between bindings and which command a
// key press runs.
import { describe, expect, it, vi } from "vitest";
import { bindingConflicts, effectiveBindings } from "../../src/shortcuts/Bindings";
import { CommandRegistry } from "../../src/shortcuts/CommandRegistry";
import { commandTable, type CommandDefinition } from "../../src/shortcuts/CommandTable";
import { chordDisplayText, chordFromEvent, chordText, keycapParts, parseChordText } from "../../src/shortcuts/KeyChord";
import { handleCommandKey, type KeyDownLike } from "../../src/shortcuts/KeyHandler";
import { sheetGroups } from "../../src/shortcuts/ShortcutSheetModel";
import { withDefaultCaseLocale } from "../support/userLocale";

describe("chord text", () => {
  it.each([
    ["KeyK", { code: "KeyK", meta: false, control: false, alt: false, shift: false }],
    ["Meta+Shift+KeyG", { code: "KeyG", meta: true, control: false, alt: false, shift: true }],
    ["Control+Alt+Digit1", { code: "Digit1", meta: false, control: true, alt: true, shift: false }],
  ])("parses %s and writes it back the same", (text, chord) => {
    expect(parseChordText(text)).toEqual(chord);
    expect(chordText(chord)).toBe(text);
  });

  it("writes modifiers in the fixed order whatever order they were parsed in", () => {
    expect(chordText(parseChordText("Shift+Alt+Control+Meta+KeyA")!)).toBe("Meta+Control+Alt+Shift+KeyA");
  });

  it.each(["", " KeyK", "KeyK ", "Control+Control+KeyK", "Control+Shift", "Control+ShiftLeft", "Hyper+KeyK", "Control+1Key", "Control+Key-K"])(
    "refuses %j",
    (text) => expect(parseChordText(text)).toBeNull(),
  );

  it("takes chords from key events but never a modifier alone", () => {
    const event = { code: "KeyF", metaKey: false, ctrlKey: true, altKey: false, shiftKey: true };
    expect(chordFromEvent(event)).toEqual({ code: "KeyF", meta: false, control: true, alt: false, shift: true });
    expect(chordFromEvent({ ...event, code: "ControlLeft" })).toBeNull();
    expect(chordFromEvent({ ...event, code: "" })).toBeNull();
    // The Linux web view's names of the Super keys, and of a key it cannot place.
    expect(chordFromEvent({ ...event, code: "OSLeft" })).toBeNull();
    expect(chordFromEvent({ ...event, code: "OSRight" })).toBeNull();
    expect(chordFromEvent({ ...event, code: "Unidentified" })).toBeNull();
    expect(chordFromEvent(event, true)).toEqual({ code: "KeyF", meta: true, control: true, alt: false, shift: true });
  });
});

describe("chord display", () => {
  it.each([
    ["Control+KeyK", "Ctrl K"],
    ["Shift+Slash", "?"],
    ["Control+Shift+KeyG", "Ctrl+⇧ G"],
    ["Control+Backspace", "Ctrl ⌫"],
    ["Shift+Comma", "<"],
    ["Shift+Quote", '"'],
    ["Comma", ","],
    ["Shift+Space", "⇧ Space"],
    ["Shift+ArrowUp", "⇧ ↑"],
    ["Escape", "Esc"],
    ["Digit1", "1"],
    ["Meta+Alt+KeyM", "Alt+Super M"],
    ["F5", "F5"],
    ["Home", "Home"],
    ["Shift+End", "⇧ End"],
  ])("%s shows as %j", (text, shown) => {
    expect(chordDisplayText(parseChordText(text))).toBe(shown);
  });

  it("shows nothing without a chord and splits keycaps at the first space", () => {
    expect(chordDisplayText(null)).toBe("");
    expect(keycapParts("Ctrl+⇧ G")).toEqual({ modifiers: ["Ctrl", "⇧"], key: "G" });
    expect(keycapParts("Esc")).toEqual({ modifiers: [], key: "esc" });
    expect(keycapParts("⇧ Space")).toEqual({ modifiers: ["⇧"], key: "Space" });
  });
});

describe("command table and conflicts", () => {
  it("has the 51 commands, Ctrl in place of Command, and no conflict with the defaults", () => {
    expect(commandTable).toHaveLength(51);
    expect(new Set(commandTable.map((definition) => definition.id)).size).toBe(51);
    expect(commandTable.some((definition) => definition.defaultBinding?.meta)).toBe(false);
    const bindings = effectiveBindings(commandTable, {});
    expect(chordText(bindings.get("command-bar.open")!)).toBe("Control+KeyK");
    expect(bindingConflicts(bindings, commandTable)).toEqual(new Map());
  });

  it("uses an override only when it parses", () => {
    const bindings = effectiveBindings(commandTable, {
      "navigation.speakers": "Control+Digit9",
      "navigation.meetings": " Control+Digit1",
      "playback.toggle": "Control+Shift",
    });
    expect(chordText(bindings.get("navigation.speakers")!)).toBe("Control+Digit9");
    expect(chordText(bindings.get("navigation.meetings")!)).toBe("Control+Digit1");
    expect(chordText(bindings.get("playback.toggle")!)).toBe("Space");
  });

  it("reports two global commands on one chord as partners of each other, on both sheet rows", () => {
    const bindings = effectiveBindings(commandTable, { "navigation.speakers": "Control+Digit1" });
    const conflicts = bindingConflicts(bindings, commandTable);
    expect(conflicts).toEqual(
      new Map([
        ["navigation.meetings", ["navigation.speakers"]],
        ["navigation.speakers", ["navigation.meetings"]],
      ]),
    );
    const global = sheetGroups(commandTable, bindings, conflicts, "").find((group) => group.id === "global")!;
    const flagged = global.rows.filter((row) => row.conflict).map((row) => row.row);
    expect(flagged).toEqual(["meetings", "speakers"]);
  });

  it("finds a chord typed in lower case when the user's language is Turkish", () => {
    const bindings = effectiveBindings(commandTable, { "meeting.find": "Control+KeyI" });
    const rows = (filter: string) =>
      withDefaultCaseLocale("tr-TR", () => sheetGroups(commandTable, bindings, new Map(), filter)).flatMap((group) =>
        group.rows.map((row) => row.row),
      );
    expect(rows("ctrl i")).toEqual(["find-transcript"]);
    expect(rows("Ctrl I")).toEqual(["find-transcript"]);
    expect(rows("find in")).toEqual(["find-transcript"]);
  });

  it("lets commands of separate scopes share a chord, and ignores scopes outside the list", () => {
    const defs: CommandDefinition[] = commandTable.filter((d) => ["speakers.add-speaker", "recording.start", "navigation.settings"].includes(d.id));
    const bindings = effectiveBindings(defs, { "navigation.settings": "Control+KeyN" });
    expect([...bindingConflicts(bindings, defs).keys()].sort()).toEqual(["navigation.settings", "recording.start", "speakers.add-speaker"]);
    expect(bindingConflicts(bindings, defs).get("recording.start")).toEqual(["navigation.settings"]);
    expect([...bindingConflicts(bindings, defs, ["speakers"]).keys()]).toEqual([]);
  });
});

describe("key handling", () => {
  const key = (code: string, extra: Partial<KeyDownLike> = {}): KeyDownLike & { prevented: boolean } => {
    const event = {
      code,
      key: code,
      metaKey: false,
      ctrlKey: false,
      altKey: false,
      shiftKey: false,
      repeat: false,
      target: null,
      prevented: false,
      preventDefault() {
        event.prevented = true;
      },
      ...extra,
    };
    return event;
  };

  it("runs the one available command of the active scopes that the chord matches", () => {
    const registry = new CommandRegistry();
    const rename = vi.fn();
    const reassign = vi.fn();
    registry.register("meeting.rename-cursor", { run: rename });
    registry.register("meeting.reassign-active", { run: reassign });
    const event = key("KeyR");
    expect(handleCommandKey(event, registry, "meetings", {})).toBe(true);
    expect(event.prevented).toBe(true);
    expect(rename).toHaveBeenCalledTimes(1);
    handleCommandKey(key("KeyR"), registry, "meeting", {});
    expect(reassign).toHaveBeenCalledTimes(1);
    // Held keys and commands that are not available do nothing.
    expect(handleCommandKey(key("KeyR", { repeat: true }), registry, "meetings", {})).toBe(false);
    registry.register("meeting.rename-cursor", { run: rename, isAvailable: () => false });
    const unavailable = key("KeyR");
    expect(handleCommandKey(unavailable, registry, "meetings", {})).toBe(false);
    expect(unavailable.prevented).toBe(false);
  });

  it("keeps plain keys for text fields and buttons", () => {
    const registry = new CommandRegistry();
    const toggle = vi.fn();
    const find = vi.fn();
    const next = vi.fn();
    registry.register("playback.toggle", { run: toggle });
    registry.register("meeting.find", { run: find });
    registry.register("list.cursor-next", { run: next });
    const field = document.createElement("input");
    const button = document.createElement("button");
    expect(handleCommandKey(key("Space", { target: button }), registry, "meeting", {})).toBe(false);
    expect(toggle).not.toHaveBeenCalled();
    expect(handleCommandKey(key("Space", { target: field }), registry, "meeting", {})).toBe(false);
    expect(handleCommandKey(key("KeyF", { ctrlKey: true, target: field }), registry, "meeting", {})).toBe(true);
    expect(find).toHaveBeenCalledTimes(1);
    // Allowed in buttons but never from a text field, even though it is allowed in editables.
    expect(handleCommandKey(key("ArrowDown", { target: button }), registry, "meetings", {})).toBe(true);
    expect(handleCommandKey(key("ArrowDown", { target: field }), registry, "meetings", {})).toBe(false);
    expect(next).toHaveBeenCalledTimes(1);
  });

  it("runs neither of two conflicting commands, and only the overlay's scope while one is open", () => {
    const registry = new CommandRegistry();
    const meetings = vi.fn();
    const speakers = vi.fn();
    registry.register("navigation.meetings", { run: meetings });
    registry.register("navigation.speakers", { run: speakers });
    const overrides = { "navigation.speakers": "Control+Digit1" };
    expect(handleCommandKey(key("Digit1", { ctrlKey: true }), registry, "meetings", overrides)).toBe(false);
    expect(meetings).not.toHaveBeenCalled();
    expect(speakers).not.toHaveBeenCalled();
    const pop = registry.pushOverlay("modal");
    expect(handleCommandKey(key("Digit2", { ctrlKey: true }), registry, "meetings", {})).toBe(false);
    pop();
    expect(handleCommandKey(key("Digit2", { ctrlKey: true }), registry, "meetings", {})).toBe(true);
    expect(speakers).toHaveBeenCalledTimes(1);
  });
});
