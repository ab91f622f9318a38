// Every keyboard command of the main window, in the order the Keyboard settings page lists
// them. Where the original key is Command, Linux uses Ctrl ("Control" in chord text).
import { parseChordText, type KeyChord } from "./KeyChord";

export type Scope = "global" | "meetings" | "speakers" | "speaker" | "meeting" | "modal" | "command-bar";

export interface CommandBarEntry {
  group: "navigation" | "meeting";
  order: number;
  title?: string;
  icon: string;
}

export interface ShortcutSheetEntry {
  group: "global" | "meetings-list" | "speakers" | "meeting" | "dialogs";
  row: string;
  order: number;
  keyOrder?: number;
  label?: string;
}

export interface CommandDefinition {
  id: string;
  title: string;
  scopes: readonly Scope[];
  defaultBinding: KeyChord | null;
  commandBar?: CommandBarEntry;
  shortcutSheet: ShortcutSheetEntry;
  allowInEditable?: boolean;
  allowInButton?: boolean;
  systemWide?: boolean;
}

type Flags = "" | "E" | "E B" | "S";

function command(
  id: string,
  title: string,
  scopes: Scope[],
  binding: string | null,
  commandBar: [CommandBarEntry["group"], number, string | null, string] | null,
  sheet: [ShortcutSheetEntry["group"], string, number, number?, string?],
  flags: Flags = "",
): CommandDefinition {
  const defaultBinding = binding === null ? null : parseChordText(binding);
  if (binding !== null && defaultBinding === null) throw new Error(`bad default chord ${binding}`);
  const [group, row, order, keyOrder, label] = sheet;
  const definition: CommandDefinition = {
    id,
    title,
    scopes,
    defaultBinding,
    shortcutSheet: {
      group,
      row,
      order,
      ...(keyOrder !== undefined ? { keyOrder } : {}),
      ...(label !== undefined ? { label } : {}),
    },
  };
  if (commandBar) {
    const [barGroup, barOrder, barTitle, icon] = commandBar;
    definition.commandBar = { group: barGroup, order: barOrder, icon, ...(barTitle !== null ? { title: barTitle } : {}) };
  }
  if (flags.includes("E")) definition.allowInEditable = true;
  if (flags.includes("B")) definition.allowInButton = true;
  if (flags === "S") definition.systemWide = true;
  return definition;
}

const listScopes: Scope[] = ["meetings", "speakers", "speaker"];

export const commandTable: readonly CommandDefinition[] = [
  command("command-bar.open", "Open command bar", ["global"], "Control+KeyK", null, ["global", "command-bar", 0], "E"),
  command("navigation.meetings", "Go to Meetings", ["global"], "Control+Digit1", ["navigation", 0, "Meetings", "list"], ["global", "meetings", 1]),
  command("navigation.speakers", "Go to Speakers", ["global"], "Control+Digit2", ["navigation", 1, "Speakers", "speakers"], ["global", "speakers", 2]),
  command("navigation.settings", "Go to Settings", ["global"], "Control+Comma", ["navigation", 3, "Settings", "settings"], ["global", "settings", 3]),
  command("list.cursor-next", "Move cursor down", listScopes, "ArrowDown", null, ["meetings-list", "cursor", 0, 1, "Move cursor"], "E B"),
  command("list.cursor-previous", "Move cursor up", listScopes, "ArrowUp", null, ["meetings-list", "cursor", 0, 0, "Move cursor"], "E B"),
  command("list.cursor-first", "Move cursor to first row", listScopes, "Home", null, ["meetings-list", "cursor-ends", 1, 0, "First or last row"], "E B"),
  command("list.cursor-last", "Move cursor to last row", listScopes, "End", null, ["meetings-list", "cursor-ends", 1, 1, "First or last row"], "E B"),
  command("list.open", "Open cursor row", listScopes, "Enter", null, ["meetings-list", "open-row", 2]),
  command("navigation.back", "Go back", ["speaker"], "ArrowLeft", null, ["speakers", "back", 1, undefined, "Go back"], "E B"),
  command("speaker.rename", "Rename speaker", ["speaker"], "KeyR", null, ["speakers", "rename", 2], "E B"),
  command("speaker.edit-details", "Edit speaker details", ["speaker"], null, ["meeting", 3, "Edit speaker details", "speakers"], ["speakers", "edit-details", 4]),
  command("speaker.merge", "Merge speaker", ["speaker"], null, ["meeting", 4, "Merge speaker", "speakers"], ["speakers", "merge", 5]),
  command("speaker.split", "Split speaker", ["speaker"], null, ["meeting", 5, "Split speaker", "speakers"], ["speakers", "split", 6]),
  command("speaker.delete", "Delete speaker", ["speaker"], "Control+Backspace", null, ["speakers", "delete", 3]),
  command("speakers.add-speaker", "Add speaker", ["speakers"], "Control+KeyN", null, ["speakers", "add-speaker", 0]),
  command("recording.start", "New recording", ["meetings"], "Control+KeyN", ["navigation", 2, null, "microphone"], ["meetings-list", "new-recording", 3]),
  command("recording.toggle-mic-mute", "Toggle microphone mute", ["global"], null, null, ["global", "mic-mute", 5], "S"),
  command("playback.toggle", "Play or pause", ["meeting"], "Space", ["meeting", 0, null, "play"], ["meeting", "playback-toggle", 0]),
  command("playback.back-5", "Back", ["meeting"], "ArrowLeft", null, ["meeting", "playback-skip", 1, 0, "Back or forward"]),
  command("playback.forward-5", "Forward", ["meeting"], "ArrowRight", null, ["meeting", "playback-skip", 1, 1, "Back or forward"]),
  command("playback.speed-decrease", "Decrease playback speed", ["meeting"], "Shift+Comma", null, ["meeting", "playback-speed", 3, 0, "Playback speed"]),
  command("playback.speed-increase", "Increase playback speed", ["meeting"], "Shift+Period", null, ["meeting", "playback-speed", 3, 1, "Playback speed"]),
  command("playback.jump-playhead", "Jump to playhead", ["meeting"], "KeyJ", ["meeting", 1, null, "target"], ["meeting", "jump-playhead", 2]),
  command("meeting.find", "Find in transcript", ["meeting"], "Control+KeyF", ["meeting", 2, null, "search"], ["meeting", "find-transcript", 4], "E"),
  command("meeting.find-next", "Find next match", ["meeting"], "Control+KeyG", null, ["meeting", "find-next", 5], "E"),
  command("meeting.find-previous", "Find previous match", ["meeting"], "Control+Shift+KeyG", null, ["meeting", "find-previous", 6], "E"),
  command("meeting.rename-title", "Rename meeting", ["meeting"], null, ["meeting", 3.75, "Rename meeting", "list"], ["meeting", "rename-title", 12]),
  command("meeting.rename-cursor", "Rename cursor meeting", ["meetings"], "KeyR", null, ["meetings-list", "rename-cursor", 4], "E B"),
  command("meeting.reassign-active", "Reassign active segment", ["meeting"], "KeyR", null, ["meeting", "reassign-active", 10]),
  command("meeting.unassigned-next", "Next unassigned speaker", ["meeting"], "KeyU", null, ["meeting", "unassigned-next", 21]),
  command("meeting.unassigned-previous", "Previous unassigned speaker", ["meeting"], "Shift+KeyU", null, ["meeting", "unassigned-previous", 22]),
  command("meeting.retry-transcription", "Retry transcription", ["meeting"], null, ["meeting", 4, null, "retry"], ["meeting", "retry-transcription", 14]),
  command("meeting.delete", "Delete meeting", ["meeting"], "Control+Backspace", ["meeting", 3.5, null, "trash"], ["meeting", "delete-meeting", 23]),
  command("meeting.copy-transcript", "Copy transcript", ["meeting"], "Control+Shift+KeyC", ["meeting", 3, null, "copy"], ["meeting", "copy-transcript", 13]),
  command("meeting.show-in-finder", "Show in file manager", ["meeting"], null, ["meeting", 3.25, null, "folder"], ["meeting", "show-in-finder", 18]),
  command("overlay.dismiss", "Dismiss dialog", ["modal", "command-bar", "meeting", "speaker"], "Escape", null, ["dialogs", "dismiss", 0, undefined, "Dismiss"], "E"),
  command("help.shortcuts", "Show keyboard shortcuts", ["global"], "Shift+Slash", ["navigation", 4, "Keyboard shortcuts", "keyboard"], ["global", "shortcuts", 4]),
  command("help.filter", "Filter the open panel", ["modal"], "Control+KeyF", null, ["dialogs", "filter-shortcuts", 1], "E"),
  command("meeting.segment-next", "Move cursor to next segment", ["meeting"], "ArrowDown", null, ["meeting", "segment-cursor", 7, 1, "Move segment cursor"]),
  command("meeting.segment-previous", "Move cursor to previous segment", ["meeting"], "ArrowUp", null, ["meeting", "segment-cursor", 7, 0, "Move segment cursor"]),
  command("meeting.segment-first", "Move cursor to first segment", ["meeting"], "Home", null, ["meeting", "segment-ends", 8, 0, "First or last segment"]),
  command("meeting.segment-last", "Move cursor to last segment", ["meeting"], "End", null, ["meeting", "segment-ends", 8, 1, "First or last segment"]),
  command("meeting.play-segment", "Play cursor segment", ["meeting"], "Enter", null, ["meeting", "play-segment", 9]),
  command("meeting.dictionary-selection", "Add selection to dictionary", ["meeting"], "KeyD", null, ["meeting", "dictionary-selection", 11]),
  command("meeting.correct-selection", "Correct selected words", ["meeting"], "KeyC", null, ["meeting", "correct-selection", 15]),
  command("meeting.delete-transcript", "Delete selected words", ["meeting"], "Backspace", null, ["meeting", "delete-transcript", 16]),
  command("meeting.restore-transcript", "Show deleted text", ["meeting"], null, ["meeting", 4.5, "Deleted text", "list"], ["meeting", "restore-transcript", 17]),
  command("meeting.restore-block-deleted", "Restore deleted text in this block", ["meeting"], null, ["meeting", 5, null, "list"], ["meeting", "restore-block-deleted", 19]),
  command("meeting.join-selection", "Join selected sentences", ["meeting"], null, ["meeting", 6, null, "list"], ["meeting", "join-selection", 20]),
  command("list.search", "Search the list", ["meetings", "speakers"], "Control+KeyF", null, ["meetings-list", "search-list", 5], "E"),
];
