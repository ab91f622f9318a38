// The keyboard palette of the main window: type to find an action of the current screen,
// a meeting, a speaker or a settings page, and run it with Enter.
import { useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactElement } from "react";
import { listSpeakers } from "../meetings/MeetingStore";
import type { MeetingRow } from "../meetings/types";
import type { ProgressEntry } from "../recording/ProcessingProgress";
import { settingsDestinations } from "../settings/SettingsPages";
import type { Action, CommandRegistry } from "../shortcuts/CommandRegistry";
import { Keycap } from "../shortcuts/Keycap";
import type { Scope } from "../shortcuts/CommandTable";
import { useCommand, useShortcuts } from "../shortcuts/ShortcutContext";
import { Icon } from "../ui/Icon";
import { ModalShell } from "../ui/ModalShell";
import { StatusTag } from "../ui/StatusTag";
import { aliasList, barItems, barSections, rankItems, type BarItem, type BarSpeaker, type BarTarget } from "./CommandBarItems";
import "./CommandBar.css";

export interface CommandBarProps {
  registry: CommandRegistry;
  /** Snapshot of the current screen's actions at opening; empty from the sidebar. */
  actions: readonly Action[];
  meetings: readonly MeetingRow[];
  progress: Readonly<Record<number, ProgressEntry>>;
  meetingTitle: string | null;
  onRun(target: BarTarget): void;
  onClose(): void;
}

/** Every remote speaker with aliases; the answer of an older opening is never applied. */
let loadNumber = 0;
async function loadBarSpeakers(): Promise<{ number: number; speakers: BarSpeaker[] }> {
  const number = ++loadNumber;
  const rows = await listSpeakers();
  return {
    number,
    speakers: rows.filter((row) => row.is_me !== 1).map((row) => ({ id: row.id, display_name: row.display_name, aliases: aliasList(row.aliases) })),
  };
}

export function CommandBar({ registry, actions, meetings, progress, meetingTitle, onRun, onClose }: CommandBarProps) {
  const { bindings } = useShortcuts();
  const id = useId();
  const field = useRef<HTMLInputElement>(null);
  const panel = useRef<HTMLElement | null>(null);
  const chosen = useRef(false);
  const [query, setQuery] = useState("");
  const [speakers, setSpeakers] = useState<BarSpeaker[]>([]);
  const [cursorId, setCursorId] = useState<string | null>(null);
  const [open, setOpen] = useState(false);

  useEffect(() => {
    let live = true;
    loadBarSpeakers().then(
      (loaded) => {
        if (live && loaded.number === loadNumber) setSpeakers(loaded.speakers);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  // The panel gains its open style right after it appears, so that it can ease in.
  useLayoutEffect(() => {
    const frame = requestAnimationFrame(() => setOpen(true));
    return () => cancelAnimationFrame(frame);
  }, []);

  const shown = useMemo(() => {
    const items = rankItems(barItems({ actions, bindings, meetings, progress, speakers, settings: settingsDestinations }, query), query);
    return barSections(items);
  }, [actions, bindings, meetings, progress, speakers, query]);
  const flat = useMemo(() => shown.flatMap((group) => group.items), [shown]);
  // The cursor stays on its item while the list re-ranks, else goes to the first.
  const cursor = flat.find((item) => item.id === cursorId) ?? flat[0] ?? null;

  const run = (item: BarItem | null) => {
    if (!item || chosen.current) return;
    chosen.current = true;
    onClose();
    onRun(item.target);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.nativeEvent.isComposing) return;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      if (flat.length === 0) return;
      const at = cursor ? flat.indexOf(cursor) : 0;
      const next = (at + (event.key === "ArrowDown" ? 1 : -1) + flat.length) % flat.length;
      setCursorId(flat[next].id);
    } else if (event.key === "Enter") {
      event.preventDefault();
      run(cursor);
    }
  };
  useEffect(() => {
    if (!cursor) return;
    document.getElementById(`${id}-${cursor.id}`)?.scrollIntoView?.({ block: "nearest" });
  }, [cursor, id]);

  return (
    <ModalShell
      ariaLabel="Command bar"
      registry={registry}
      scope="command-bar"
      initialFocus={field}
      onDismiss={onClose}
      panelRef={panel}
      panelClassName={open ? "modal-panel command-bar open" : "modal-panel command-bar"}
      scrimClassName="modal-scrim command-bar-scrim"
    >
      <div className="command-bar-header">
        {meetingTitle !== null ? <div className="command-bar-context">{meetingTitle}</div> : null}
        <div className="command-bar-search">
          <Icon name="search" />
          <label htmlFor={`${id}-field`} className="visually-hidden">
            Search commands
          </label>
          <input
            id={`${id}-field`}
            ref={field}
            role="combobox"
            aria-expanded="true"
            aria-controls={`${id}-list`}
            aria-activedescendant={cursor ? `${id}-${cursor.id}` : undefined}
            placeholder="Search commands"
            value={query}
            onChange={(event) => {
              setQuery(event.currentTarget.value);
              setCursorId(null);
            }}
            onKeyDown={onKeyDown}
          />
          <Keycap text="esc" size="small" />
        </div>
      </div>
      <div id={`${id}-list`} role="listbox" aria-label="Commands" className="command-bar-list">
        {flat.length === 0 ? <p className="command-bar-empty">No commands found</p> : null}
        {shown.map((group) => (
          <div key={group.section} role="group" aria-label={group.title} className="command-bar-section">
            <div className="command-bar-section-title" aria-hidden="true">
              {group.title}
            </div>
            {group.items.map((item) => (
              <div
                key={item.id}
                id={`${id}-${item.id}`}
                role="option"
                aria-selected={item === cursor}
                className={item === cursor ? "command-bar-option active" : "command-bar-option"}
                onMouseMove={() => item !== cursor && setCursorId(item.id)}
                onMouseDown={(event) => event.preventDefault()}
                onClick={() => run(item)}
              >
                <Icon name={item.icon} />
                <span className="command-bar-title">{item.title}</span>
                {item.ready ? (
                  <StatusTag state="ready">READY</StatusTag>
                ) : item.target.kind === "action" ? (
                  <Keycap chord={item.chord} size="small" />
                ) : item.subtitle !== "" ? (
                  <span className={item.subtitle.startsWith("processing") ? "command-bar-subtitle command-bar-progress" : "command-bar-subtitle"}>
                    {item.subtitle}
                  </span>
                ) : null}
              </div>
            ))}
          </div>
        ))}
      </div>
      <div className="command-bar-footer" aria-hidden="true">
        <span>
          Navigate <Keycap text="↑" size="small" /> <Keycap text="↓" size="small" />
        </span>
        <span>
          Run <Keycap text="↵" size="small" />
        </span>
        <span>
          Close <Keycap text="esc" size="small" />
        </span>
      </div>
    </ModalShell>
  );
}

/** What running a chosen item asks of the window. */
export interface BarShell {
  openMeeting(meetingId: number): void;
  openSpeaker(speakerId: number): void;
  openSettings(target: { pageId: string; elementId: string }): void;
  searchTranscripts(query: string): void;
}

export function runBarTarget(target: BarTarget, shell: BarShell): void {
  if (target.kind === "action") target.run();
  else if (target.kind === "meeting") shell.openMeeting(target.meetingId);
  else if (target.kind === "speaker") shell.openSpeaker(target.speakerId);
  else if (target.kind === "setting") shell.openSettings({ pageId: target.pageId, elementId: target.elementId });
  else shell.searchTranscripts(target.query);
}

export interface CommandBarOptions extends BarShell {
  registry: CommandRegistry;
  /** The navigation scope whose actions `command-bar.open` offers. */
  scope: Scope;
  meetings: readonly MeetingRow[];
  progress: Readonly<Record<number, ProgressEntry>>;
  meetingTitle: string | null;
}

/** The window's command bar: `command-bar.open` with the screen's actions, `open(false)` without. */
export function useCommandBar(options: CommandBarOptions): { open(withActions: boolean): void; element: ReactElement | null } {
  const [actions, setActions] = useState<readonly Action[] | null>(null);
  const latest = useRef(options);
  latest.current = options;
  const open = useCallback((withActions: boolean) => {
    const { registry, scope } = latest.current;
    setActions(withActions ? registry.actions(registry.activeScopes(scope)) : []);
  }, []);
  useCommand("command-bar.open", { run: () => open(true) }, true, options.registry);
  const element =
    actions === null ? null : (
      <CommandBar
        registry={options.registry}
        actions={actions}
        meetings={options.meetings}
        progress={options.progress}
        meetingTitle={options.meetingTitle}
        onRun={(target) => runBarTarget(target, latest.current)}
        onClose={() => setActions(null)}
      />
    );
  return { open, element };
}
