// The letter index of a long dictionary: one button per letter group, one of them in the
// tab order, the arrow keys moving among those that have rules.
import { useRef, useState, type KeyboardEvent } from "react";
import { letterKeys } from "./DictionaryIndex";
import { Button } from "../ui/Button";

export interface DictionaryLetterIndexProps {
  /** The letters that have rules on the page. */
  present: ReadonlySet<string>;
  onJump(letter: string): void;
}

export function DictionaryLetterIndex({ present, onJump }: DictionaryLetterIndexProps) {
  const [focused, setFocused] = useState<string | null>(null);
  const buttons = useRef(new Map<string, HTMLButtonElement>());
  const enabled = letterKeys.filter((letter) => present.has(letter));
  const tabStop = focused !== null && present.has(focused) ? focused : (enabled[0] ?? null);
  const move = (event: KeyboardEvent, letter: string) => {
    const index = enabled.indexOf(letter);
    const last = enabled.length - 1;
    const next =
      event.key === "ArrowRight" ? Math.min(last, index + 1)
      : event.key === "ArrowLeft" ? Math.max(0, index - 1)
      : event.key === "Home" ? 0
      : event.key === "End" ? last
      : null;
    if (next === null || index < 0) return;
    event.preventDefault();
    setFocused(enabled[next]);
    buttons.current.get(enabled[next])?.focus();
  };
  return (
    <div className="dictionary-letter-index" role="toolbar" aria-label="Dictionary letter index">
      {letterKeys.map((letter) => {
        const has = present.has(letter);
        return (
          <Button
            key={letter}
            ref={(element) => {
              if (element) buttons.current.set(letter, element);
              else buttons.current.delete(letter);
            }}
            variant="bare"
            className="dictionary-letter"
            disabled={!has}
            aria-label={has ? `Jump to ${letter} rules` : `No rules for ${letter}`}
            tabIndex={letter === tabStop ? 0 : -1}
            onFocus={() => setFocused(letter)}
            onKeyDown={(event) => move(event, letter)}
            onClick={() => onJump(letter)}
          >
            {letter}
          </Button>
        );
      })}
    </div>
  );
}
