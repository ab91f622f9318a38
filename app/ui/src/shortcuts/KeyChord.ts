// Key chords: the stored text form ("Control+Shift+KeyG"), the form shown to the user and
// the chord of a key event. On Linux Ctrl takes the place of Command and shows as "Ctrl".
import { modifierCodes, parseChordText, type KeyBinding } from "../engine/MicMuteShortcut";

export type KeyChord = KeyBinding;
export { parseChordText };

export { modifierCodes };

const validCode = (code: string) => /^[A-Za-z][A-Za-z0-9]*$/.test(code) && !modifierCodes.has(code);

/**
 * The Super keys as the Linux web view names them. It reports no modifier state for them (its
 * `metaKey` stays false while one is held): the shortcut recorder follows them itself.
 */
export const superKeyCodes: ReadonlySet<string> = new Set(["OSLeft", "OSRight", "MetaLeft", "MetaRight"]);

/** Whether a Super key is held, from the key-down and key-up events seen. */
export class SuperKeys {
  private readonly down = new Set<string>();

  note(event: { type: string; code: string }): void {
    if (!superKeyCodes.has(event.code)) return;
    if (event.type === "keydown") this.down.add(event.code);
    else if (event.type === "keyup") this.down.delete(event.code);
  }

  get held(): boolean {
    return this.down.size > 0;
  }
}

/** The modifiers set, in the fixed order Meta, Control, Alt, Shift, then the code, joined by "+". */
export function chordText(chord: KeyChord): string {
  const parts: string[] = [];
  if (chord.meta) parts.push("Meta");
  if (chord.control) parts.push("Control");
  if (chord.alt) parts.push("Alt");
  if (chord.shift) parts.push("Shift");
  parts.push(chord.code);
  return parts.join("+");
}

export interface KeyEventLike {
  code: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/**
 * The chord of a key event; none for a modifier key alone (a Super key included) or a key the
 * web view could not place ("Unidentified": no key of the keyboard is named so). `superHeld`
 * counts as meta.
 */
export function chordFromEvent(event: KeyEventLike, superHeld = false): KeyChord | null {
  if (typeof event.code !== "string" || !validCode(event.code) || superKeyCodes.has(event.code) || event.code === "Unidentified")
    return null;
  return { code: event.code, meta: event.metaKey || superHeld, control: event.ctrlKey, alt: event.altKey, shift: event.shiftKey };
}

export const eventMatchesChord = (event: KeyEventLike, chord: KeyChord): boolean =>
  event.code === chord.code &&
  event.metaKey === chord.meta &&
  event.ctrlKey === chord.control &&
  event.altKey === chord.alt &&
  event.shiftKey === chord.shift;

const modifierCount = (chord: KeyChord) => [chord.meta, chord.control, chord.alt, chord.shift].filter(Boolean).length;

/** A chord with at most one modifier fits inside a button as a keycap. */
export const isCompactChord = (chord: KeyChord): boolean => modifierCount(chord) <= 1;

export function isEditableTarget(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target instanceof HTMLElement && target.isContentEditable) return true;
  if (target instanceof HTMLInputElement) return target.type !== "range";
  return target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement;
}

const shiftedPunctuation: Record<string, [plain: string, shifted: string]> = {
  Comma: [",", "<"],
  Period: [".", ">"],
  Slash: ["/", "?"],
  Backslash: ["\\", "|"],
  Minus: ["-", "_"],
  Equal: ["=", "+"],
  BracketLeft: ["[", "{"],
  BracketRight: ["]", "}"],
  Semicolon: [";", ":"],
  Quote: ["'", '"'],
  Backquote: ["`", "~"],
};

const namedKeys: Record<string, string> = {
  Space: "Space",
  Escape: "Esc",
  Enter: "↩",
  Backspace: "⌫",
  Delete: "⌦",
  Tab: "⇥",
  ArrowLeft: "←",
  ArrowRight: "→",
  ArrowUp: "↑",
  ArrowDown: "↓",
  // Named as the keys of a PC keyboard are: the arrows to the corner are a Mac's.
  Home: "Home",
  End: "End",
  PageUp: "⇞",
  PageDown: "⇟",
};

/** Modifier labels in display order; joined by "+" before the key. */
const modifierLabels: Array<[keyof KeyChord, string]> = [
  ["control", "Ctrl"],
  ["alt", "Alt"],
  ["shift", "⇧"],
  ["meta", "Super"],
];

/**
 * The chord as shown: the modifiers (Ctrl, Alt, ⇧, Super, joined by "+"), one space, then
 * the key. Shift with punctuation shows the shifted character instead of ⇧.
 */
export function chordDisplayText(chord: KeyChord | null | undefined): string {
  if (!chord) return "";
  const punctuation = shiftedPunctuation[chord.code];
  const shiftAsCharacter = chord.shift && punctuation !== undefined;
  const modifiers = modifierLabels
    .filter(([key]) => chord[key] === true && !(key === "shift" && shiftAsCharacter))
    .map(([, label]) => label);
  const key = punctuation
    ? punctuation[shiftAsCharacter ? 1 : 0]
    : (namedKeys[chord.code] ?? chord.code.replace(/^(Key|Digit)/, ""));
  return modifiers.length > 0 ? `${modifiers.join("+")} ${key}` : key;
}

/** Splits display text into its modifier labels and its key ("Esc" shows as "esc"). */
export function keycapParts(text: string): { modifiers: string[]; key: string } {
  const space = text.search(/\s/);
  const modifierPart = space < 0 ? "" : text.slice(0, space);
  const key = space < 0 ? text : text.slice(space + 1);
  return { modifiers: modifierPart === "" ? [] : modifierPart.split("+"), key: key === "Esc" ? "esc" : key };
}
