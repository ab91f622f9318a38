// Every keyboard shortcut of the main window in two columns of groups, with a filter.
import { useId, useMemo, useRef, useState } from "react";
import { bindingConflicts, effectiveBindings } from "./Bindings";
import { Keycap } from "./Keycap";
import { useCommand, useRegistry } from "./ShortcutContext";
import { sheetGroups } from "./ShortcutSheetModel";
import { Button } from "../ui/Button";
import { ModalShell } from "../ui/ModalShell";
import "./ShortcutSheet.css";

export interface ShortcutSheetProps {
  overrides: Readonly<Record<string, string>>;
  onClose(): void;
  /** Closes the sheet and opens the Keyboard settings page. */
  onOpenKeyboardSettings?(): void;
}

export function ShortcutSheet({ overrides, onClose, onOpenKeyboardSettings }: ShortcutSheetProps) {
  const registry = useRegistry();
  const headingId = useId();
  const filterField = useRef<HTMLInputElement>(null);
  const [filter, setFilter] = useState("");
  const bindings = useMemo(() => effectiveBindings(registry.definitions, overrides), [registry, overrides]);
  const conflicts = useMemo(() => bindingConflicts(bindings, registry.definitions), [bindings, registry]);
  const groups = sheetGroups(registry.definitions, bindings, conflicts, filter);
  useCommand("help.filter", {
    run: () => {
      filterField.current?.focus();
      filterField.current?.select();
    },
  });
  return (
    <ModalShell labelledBy={headingId} registry={registry} onDismiss={onClose} panelClassName="modal-panel shortcut-sheet">
      <header className="shortcut-sheet-header">
        <h2 id={headingId}>Keyboard shortcuts</h2>
        <input
          ref={filterField}
          type="search"
          placeholder="Filter"
          aria-label="Filter shortcuts"
          value={filter}
          onChange={(event) => setFilter(event.target.value)}
        />
        <Button variant="ghost" iconOnly aria-label="Close keyboard shortcuts" onClick={onClose}>
          ×
        </Button>
      </header>
      <div className="shortcut-columns">
        {(["left", "right"] as const).map((column) => (
          <div key={column} className="shortcut-column">
            {groups
              .filter((group) => group.column === column)
              .map((group) => (
                <section key={group.id} aria-label={group.title}>
                  <h3>{group.title}</h3>
                  {group.rows.map((row) => (
                    <div key={row.row} className="shortcut-row">
                      <span>{row.label}</span>
                      <span className="shortcut-keys">
                        {row.commands.map((definition) =>
                          bindings.get(definition.id) ? (
                            <Keycap key={definition.id} chord={bindings.get(definition.id)} />
                          ) : (
                            <span key={definition.id} className="shortcut-unset">
                              Not set
                            </span>
                          ),
                        )}
                        {row.conflict ? <span className="shortcut-conflict">conflict</span> : null}
                      </span>
                    </div>
                  ))}
                </section>
              ))}
          </div>
        ))}
      </div>
      {onOpenKeyboardSettings ? (
        <footer className="shortcut-sheet-footer">
          Change these in
          <Button variant="ghost" onClick={onOpenKeyboardSettings}>
            Settings &gt; Keyboard
          </Button>
        </footer>
      ) : null}
    </ModalShell>
  );
}
