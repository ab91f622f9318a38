// The Keyboard settings page: every command grouped by its first scope into two columns,
// with the conflict message each listed row carries.
import type { CommandDefinition } from "./CommandTable";

const groupTitles: Record<string, string> = {
  global: "Global",
  meetings: "Meetings list",
  meeting: "Meeting",
  speakers: "Speakers",
  speaker: "Speaker",
  settings: "Settings",
  modal: "Dialogs and command bar",
};

const leftGroups = new Set(["global", "meetings", "speakers", "speaker"]);

export interface KeyboardRow {
  definition: CommandDefinition;
  /** Titles of conflict partners listed before this row or hidden by the filter. */
  conflictsWith: string[];
  hasOverride: boolean;
  inConflict: boolean;
}

export interface KeyboardGroup {
  scope: string;
  title: string;
  rows: KeyboardRow[];
}

export interface KeyboardColumns {
  left: KeyboardGroup[];
  right: KeyboardGroup[];
}

export const commandMatchesFilter = (definition: CommandDefinition, filter: string): boolean =>
  `${definition.title} ${definition.id}`.toLowerCase().includes(filter.trim().toLowerCase());

export function keyboardColumns(
  definitions: readonly CommandDefinition[],
  overrides: Readonly<Record<string, string>>,
  conflicts: ReadonlyMap<string, string[]>,
  filter: string,
): KeyboardColumns {
  const byScope = new Map<string, CommandDefinition[]>();
  for (const definition of definitions) {
    const scope = definition.scopes[0];
    byScope.set(scope, [...(byScope.get(scope) ?? []), definition]);
  }
  const ordered = [...byScope.entries()].map(([scope, list]) => ({ scope, list }));
  const columns = [
    ordered.filter((group) => leftGroups.has(group.scope)),
    ordered.filter((group) => !leftGroups.has(group.scope)),
  ];
  // The page's reading order: the left column, then the right one.
  const position = new Map<string, number>();
  for (const group of columns.flat()) for (const definition of group.list) position.set(definition.id, position.size);
  const titleOf = new Map(definitions.map((definition) => [definition.id, definition.title]));
  const visible = new Set(definitions.filter((definition) => commandMatchesFilter(definition, filter)).map((d) => d.id));
  const build = (list: Array<{ scope: string; list: CommandDefinition[] }>) =>
    list
      .map((group) => ({
        scope: group.scope,
        title: groupTitles[group.scope] ?? group.scope,
        rows: group.list
          .filter((definition) => visible.has(definition.id))
          .map((definition) => {
            const partners = conflicts.get(definition.id) ?? [];
            const earlier = partners.filter(
              (id) => !visible.has(id) || (position.get(id) ?? 0) < (position.get(definition.id) ?? 0),
            );
            return {
              definition,
              conflictsWith: earlier.map((id) => titleOf.get(id) ?? id),
              hasOverride: typeof overrides[definition.id] === "string",
              inConflict: partners.length > 0,
            };
          }),
      }))
      .filter((group) => group.rows.length > 0);
  return { left: build(columns[0]), right: build(columns[1]) };
}

/** The overrides with one command's entry removed. */
export function withoutOverride(overrides: Readonly<Record<string, string>>, id: string): Record<string, string> {
  const next = { ...overrides };
  delete next[id];
  return next;
}
