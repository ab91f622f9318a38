// One command's shortcut on the Keyboard settings page: shows the chord and, after a click,
// records the next key pressed as the new one.
import { useCallback, useEffect, useRef, useState } from "react";
import { chordDisplayText, chordFromEvent, chordText, SuperKeys, type KeyChord } from "./KeyChord";
import { Keycap } from "./Keycap";
import { Button } from "../ui/Button";

export interface ShortcutRecorderProps {
  title: string;
  chord: KeyChord | null;
  /** The recorded chord text; settles once the change is saved. */
  onChord(text: string): Promise<void>;
  /** Begins (true) or ends (false) a capture, so that the global mute shortcut stays quiet meanwhile. */
  capture(on: boolean): Promise<void>;
  /**
   * A key pressed with Super held gives a Meta chord (only the system-wide shortcut can use
   * one: the page's own keys never see Super); otherwise such a key is ignored.
   */
  withSuper?: boolean;
}

interface Recording {
  acknowledged: boolean;
  started: Promise<void>;
  change: Promise<void>;
}

export function ShortcutRecorder({ title, chord, onChord, capture, withSuper = false }: ShortcutRecorderProps) {
  const [recording, setRecording] = useState(false);
  const current = useRef<Recording | null>(null);
  const latest = useRef({ onChord, capture });
  latest.current = { onChord, capture };

  const stop = useCallback(() => {
    const ending = current.current;
    if (ending === null) return;
    current.current = null;
    setRecording(false);
    // The capture ends only after its start was acknowledged and the last change settled.
    void Promise.allSettled([ending.started, ending.change]).then(() => latest.current.capture(false).catch(() => undefined));
  }, []);

  const start = () => {
    if (current.current !== null) return;
    const started = latest.current.capture(true).catch(() => undefined);
    const begun: Recording = { acknowledged: false, started, change: Promise.resolve() };
    current.current = begun;
    void started.then(() => void (begun.acknowledged = true));
    setRecording(true);
  };

  useEffect(() => {
    if (!recording) return;
    const superKeys = new SuperKeys();
    const onKeyUp = (event: KeyboardEvent) => superKeys.note(event);
    // Ahead of every other listener: no key reaches the rest of the page while recording.
    const onKeyDown = (event: KeyboardEvent) => {
      const active = current.current;
      if (active === null) return;
      event.stopImmediatePropagation();
      superKeys.note(event);
      if (event.code === "Escape" || event.key === "Escape") {
        event.preventDefault();
        stop();
        return;
      }
      if (!active.acknowledged) return;
      if (superKeys.held && !withSuper) return;
      const pressed = chordFromEvent(event, superKeys.held);
      if (pressed === null) return;
      event.preventDefault();
      active.change = latest.current.onChord(chordText(pressed)).catch(() => undefined);
      stop();
    };
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keyup", onKeyUp, true);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keyup", onKeyUp, true);
    };
  }, [recording, stop, withSuper]);

  // Closing the page while recording ends the capture too.
  useEffect(() => stop, [stop]);

  const shown = chordDisplayText(chord);
  const label = `${title} shortcut, ${recording ? "recording new shortcut, " : ""}current binding ${shown === "" ? "not set" : shown}`;
  return (
    <Button
      variant="bare"
      className={recording ? "shortcut-recorder recording" : "shortcut-recorder"}
      aria-label={label}
      onClick={start}
      onBlur={stop}
    >
      {recording ? "Press shortcut" : chord ? <Keycap chord={chord} size="small" /> : "Not set"}
    </Button>
  );
}
