import { chordDisplayText, keycapParts, type KeyChord } from "./KeyChord";
import "./Keycap.css";

/** A chord (or its ready display text) as small keycaps; nothing for no chord. */
export function Keycap({ chord, text, size = "normal" }: { chord?: KeyChord | null; text?: string; size?: "normal" | "small" }) {
  const display = text ?? chordDisplayText(chord);
  if (display === "") return null;
  const { modifiers, key } = keycapParts(display);
  return (
    <kbd className={size === "small" ? "keycap keycap-small" : "keycap"}>
      <span className="visually-hidden">{[modifiers.join("+"), key].filter((part) => part !== "").join(" ")}</span>
      {modifiers.map((modifier, index) => (
        <span key={index} className="keycap-part" aria-hidden="true">
          {modifier}
        </span>
      ))}
      <span className="keycap-part" aria-hidden="true">
        {key}
      </span>
    </kbd>
  );
}
