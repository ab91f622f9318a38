// The rows of the keyboard shortcut sheet: commands merged into rows per group, with the
// chords they answer to, filtered by text or by chord.
import type { Bindings } from "./Bindings";
import type { CommandDefinition, ShortcutSheetEntry } from "./CommandTable";
import { chordDisplayText } from "./KeyChord";

export interface SheetRow {
  row: string;
  label: string;
  order: number;
  commands: CommandDefinition[];
  conflict: boolean;
}

export interface SheetGroup {
  id: ShortcutSheetEntry["group"];
  title: string;
  column: "left" | "right";
  rows: SheetRow[];
}

const groups: Array<Omit<SheetGroup, "rows">> = [
  { id: "global", title: "Global", column: "left" },
  { id: "meetings-list", title: "Meetings list", column: "left" },
  { id: "speakers", title: "Speakers", column: "left" },
  { id: "meeting", title: "Meeting", column: "right" },
  { id: "dialogs", title: "Dialogs and command bar", column: "right" },
];

export function sheetGroups(
  definitions: readonly CommandDefinition[],
  bindings: Bindings,
  conflicts: ReadonlyMap<string, string[]>,
  filter: string,
): SheetGroup[] {
  // The titles and key names are English: lowered without the user's locale, so that in
  // Turkish "Ctrl I" is still found by "ctrl i".
  const needle = filter.trim().toLowerCase();
  const compactNeedle = needle.replace(/\s+/g, "");
  return groups
    .map((group) => {
      const rows = new Map<string, SheetRow>();
      for (const definition of definitions) {
        const entry = definition.shortcutSheet;
        if (entry.group !== group.id) continue;
        const row = rows.get(entry.row);
        if (row) row.commands.push(definition);
        else
          rows.set(entry.row, {
            row: entry.row,
            label: entry.label ?? definition.title,
            order: entry.order,
            commands: [definition],
            conflict: false,
          });
      }
      const list = [...rows.values()];
      for (const row of list) {
        row.commands.sort((a, b) => (a.shortcutSheet.keyOrder ?? 0) - (b.shortcutSheet.keyOrder ?? 0));
        row.conflict = row.commands.some((definition) => conflicts.has(definition.id));
      }
      list.sort((a, b) => a.order - b.order);
      const matches = (row: SheetRow) => {
        if (needle === "") return true;
        const words = [row.label, ...row.commands.map((definition) => definition.title)].join(" ").toLowerCase();
        if (words.includes(needle)) return true;
        const chords = row.commands
          .map((definition) => chordDisplayText(bindings.get(definition.id)))
          .join(" ")
          .toLowerCase()
          .replace(/\s+/g, "");
        return compactNeedle !== "" && chords.includes(compactNeedle);
      };
      return { ...group, rows: list.filter(matches) };
    })
    .filter((group) => group.rows.length > 0);
}
