// What the command bar offers for a typed text: the screen's actions, meetings, speakers,
// settings destinations and a transcript search, ranked by how well their titles match.
import { fold } from "../dictionary/Folding";
import type { MeetingRow } from "../meetings/types";
import type { ProgressEntry } from "../recording/ProcessingProgress";
import type { SettingsDestination } from "../settings/SettingsPages";
import type { Action } from "../shortcuts/CommandRegistry";
import { chordDisplayText, type KeyChord } from "../shortcuts/KeyChord";

export type BarSection = "meeting" | "navigation" | "meetings" | "speakers" | "settings" | "transcripts";

export type BarTarget =
  | { kind: "action"; run(): void }
  | { kind: "meeting"; meetingId: number }
  | { kind: "speaker"; speakerId: number }
  | { kind: "setting"; pageId: string; elementId: string }
  | { kind: "transcripts"; query: string };

export interface BarItem {
  id: string;
  section: BarSection;
  title: string;
  subtitle: string;
  icon: string;
  keywords: readonly string[];
  target: BarTarget;
  /** A ready meeting shows a status tag, an action its keycaps. */
  ready?: boolean;
  chord?: KeyChord | null;
}

export interface BarSpeaker {
  id: number;
  display_name: string;
  aliases: readonly string[];
}

export const sectionTitles: ReadonlyArray<[BarSection, string]> = [
  ["meeting", "This meeting"],
  ["navigation", "Go to"],
  ["meetings", "Meetings"],
  ["speakers", "Speakers"],
  ["settings", "Settings"],
  ["transcripts", "Transcripts"],
];

/** A stored aliases value as a list; anything but a JSON array of strings is none. */
export function aliasList(value: string | null): string[] {
  if (value === null) return [];
  try {
    const parsed: unknown = JSON.parse(value);
    return Array.isArray(parsed) && parsed.every((alias) => typeof alias === "string") ? parsed : [];
  } catch {
    return [];
  }
}

const settingIcon = (id: string) => (id === "keyboard" ? "keyboard" : id === "preferred-microphones" ? "microphone" : "settings");

function meetingSubtitle(meeting: MeetingRow, progress: ProgressEntry | undefined): string {
  if (meeting.status === "processing" && typeof progress?.fraction === "number" && Number.isFinite(progress.fraction)) {
    return `processing ${Math.round(progress.fraction * 100)}%`;
  }
  return meeting.status === "ready" ? "READY" : meeting.status;
}

export interface BarSources {
  /** The actions of the scopes the bar was opened over; none when opened from the sidebar. */
  actions: readonly Action[];
  bindings: ReadonlyMap<string, KeyChord | null>;
  meetings: readonly MeetingRow[];
  progress: Readonly<Record<number, ProgressEntry>>;
  speakers: readonly BarSpeaker[];
  settings: readonly SettingsDestination[];
}

/** Every item for the query, in the order that breaks ties between equal matches. */
export function barItems(sources: BarSources, query: string): BarItem[] {
  const trimmed = query.trim();
  const groupOrder = { meeting: 0, navigation: 1 } as const;
  const actions = sources.actions
    .filter((action) => action.available && action.definition.commandBar)
    .sort((a, b) => {
      const x = a.definition.commandBar!;
      const y = b.definition.commandBar!;
      return groupOrder[x.group] - groupOrder[y.group] || x.order - y.order;
    })
    .map((action): BarItem => {
      const entry = action.definition.commandBar!;
      const chord = sources.bindings.get(action.definition.id) ?? null;
      return {
        id: `action:${action.definition.id}`,
        section: entry.group,
        title: entry.title ?? action.definition.title,
        subtitle: chordDisplayText(chord),
        icon: entry.icon,
        keywords: [],
        chord,
        target: { kind: "action", run: action.run },
      };
    });
  const meetings = sources.meetings
    .filter((meeting) => meeting.status !== "discarded")
    .map(
      (meeting): BarItem => ({
        id: `meeting:${meeting.id}`,
        section: "meetings",
        title: meeting.title,
        subtitle: meetingSubtitle(meeting, sources.progress[meeting.id]),
        icon: "waveform",
        keywords: [],
        ready: meeting.status === "ready",
        target: { kind: "meeting", meetingId: meeting.id },
      }),
    );
  const speakers =
    trimmed === ""
      ? []
      : sources.speakers.map(
          (speaker): BarItem => ({
            id: `speaker:${speaker.id}`,
            section: "speakers",
            title: speaker.display_name,
            subtitle: "Speaker",
            icon: "speakers",
            keywords: speaker.aliases,
            target: { kind: "speaker", speakerId: speaker.id },
          }),
        );
  const settings = sources.settings.map(
    (entry): BarItem => ({
      id: `setting:${entry.id}`,
      section: "settings",
      title: entry.title,
      subtitle: "Settings",
      icon: settingIcon(entry.id),
      keywords: [],
      target: { kind: "setting", pageId: entry.pageId, elementId: entry.elementId },
    }),
  );
  const search: BarItem[] =
    trimmed.length >= 2
      ? [
          {
            id: "search-transcripts",
            section: "transcripts",
            title: `Search transcripts for '${trimmed}'`,
            subtitle: "",
            icon: "search",
            keywords: [],
            target: { kind: "transcripts", query: trimmed },
          },
        ]
      : [];
  return [...actions, ...meetings, ...speakers, ...settings, ...search];
}

const MAX_ITEMS = 15;
const MAX_MEETINGS_UNFILTERED = 2;

/**
 * The items shown for the query: titles starting with it first, then titles containing it,
 * then subtitle or keyword matches; at most fifteen plus the transcript search, always last.
 * Without a query nothing is cut except the meetings, of which only the first two stay.
 */
export function rankItems(items: readonly BarItem[], query: string): BarItem[] {
  // Folded alike, so that a title or name stored decomposed is found by the same text typed composed.
  const needle = fold(query.trim());
  if (needle === "") {
    let meetings = 0;
    return items.filter((item) => item.section !== "meetings" || ++meetings <= MAX_MEETINGS_UNFILTERED);
  }
  const level = (item: BarItem): number | null => {
    const title = fold(item.title);
    if (title.startsWith(needle)) return 0;
    if (title.includes(needle)) return 1;
    if ([item.subtitle, ...item.keywords].some((text) => fold(text).includes(needle))) return 2;
    return null;
  };
  const search = items.filter((item) => item.id === "search-transcripts");
  const ranked = items
    .filter((item) => item.id !== "search-transcripts")
    .map((item, position) => ({ item, position, level: level(item) }))
    .filter((entry): entry is { item: BarItem; position: number; level: number } => entry.level !== null)
    .sort((a, b) => a.level - b.level || a.position - b.position)
    .slice(0, MAX_ITEMS)
    .map((entry) => entry.item);
  return [...ranked, ...search];
}

/** The shown items in their sections, in the sections' fixed order; empty sections left out. */
export function barSections(items: readonly BarItem[]): Array<{ section: BarSection; title: string; items: BarItem[] }> {
  return sectionTitles
    .map(([section, title]) => ({ section, title, items: items.filter((item) => item.section === section) }))
    .filter((group) => group.items.length > 0);
}
