// The Keyboard settings page: every command of the main window with its shortcut, which
// the user can record anew, reset or clear.
import { useMemo, useState } from "react";
import { bindingConflicts, effectiveBindings, type Overrides } from "./Bindings";
import type { CommandDefinition } from "./CommandTable";
import { keyboardColumns, type KeyboardGroup, type KeyboardRow } from "./KeyboardSettingsModel";
import { ShortcutRecorder } from "./ShortcutRecorder";
import { Button } from "../ui/Button";
import "./ShortcutSheet.css";

export const MUTE_COMMAND = "recording.toggle-mic-mute";

export interface KeyboardSettingsPageProps {
  definitions: readonly CommandDefinition[];
  overrides: Overrides;
  /** A recorded chord text becomes the command's override; null removes the override. */
  onBindingChange(id: string, chord: string | null): Promise<void>;
  capture(on: boolean): Promise<void>;
  /** Why the global mute shortcut could not be registered, if it could not. */
  muteError: string | null;
}

export function KeyboardSettingsPage({ definitions, overrides, onBindingChange, capture, muteError }: KeyboardSettingsPageProps) {
  const [filter, setFilter] = useState("");
  const bindings = useMemo(() => effectiveBindings(definitions, overrides), [definitions, overrides]);
  const conflicts = useMemo(() => bindingConflicts(bindings, definitions), [bindings, definitions]);
  const columns = keyboardColumns(definitions, overrides, conflicts, filter);

  const row = ({ definition, conflictsWith, hasOverride, inConflict }: KeyboardRow) => {
    const { id, title } = definition;
    const chord = bindings.get(id) ?? null;
    const message =
      conflictsWith.length > 0 ? `Conflicts with ${conflictsWith.join(", ")}` : id === MUTE_COMMAND ? muteError : null;
    return (
      <div key={id} className={message ? "keyboard-row has-conflict" : "keyboard-row"}>
        <div className="keyboard-row-main">
          <span className="keyboard-row-title">{title}</span>
          {hasOverride && inConflict ? (
            <Button variant="bare" className="keyboard-row-action" aria-label={`Reset ${title} to default`} onClick={() => void onBindingChange(id, null)}>
              Reset
            </Button>
          ) : null}
          {definition.systemWide && chord !== null ? (
            <Button variant="bare" className="keyboard-row-action" aria-label={`Clear ${title} shortcut`} onClick={() => void onBindingChange(id, null)}>
              Clear
            </Button>
          ) : null}
          <ShortcutRecorder
            title={title}
            chord={chord}
            onChord={(text) => onBindingChange(id, text)}
            capture={capture}
            withSuper={definition.systemWide === true}
          />
        </div>
        {message ? (
          <p className="keyboard-row-message">
            <span aria-hidden="true">⚠ </span>
            {message}
          </p>
        ) : null}
      </div>
    );
  };
  const group = (entry: KeyboardGroup) => (
    <section key={entry.scope} aria-label={entry.title}>
      <h3>{entry.title}</h3>
      {entry.rows.map(row)}
    </section>
  );

  return (
    <div className="keyboard-settings">
      <input
        type="search"
        className="keyboard-filter"
        placeholder="Filter shortcuts"
        aria-label="Filter shortcuts"
        value={filter}
        onChange={(event) => setFilter(event.target.value)}
      />
      <div className="shortcut-columns">
        <div className="shortcut-column">{columns.left.map(group)}</div>
        <div className="shortcut-column">{columns.right.map(group)}</div>
      </div>
    </div>
  );
}
