// The settings overlay's pages, its search destinations and the search over them.
export type SettingsGroup = "recording" | "transcripts" | "app";

export interface SettingsPage {
  id: string;
  title: string;
  heading?: string;
  group?: SettingsGroup;
  description: string;
}

export const settingsPages: readonly SettingsPage[] = [
  { id: "general", title: "General", description: "How Tolvek looks and where it lives." },
  { id: "permissions", title: "Permissions", group: "recording", description: "Tolvek needs both inputs to record each side of a meeting." },
  {
    id: "preferred-microphones",
    title: "Microphones",
    heading: "Preferred microphones",
    group: "recording",
    description: "Tolvek uses the first connected microphone in this order. Drag to reorder.",
  },
  {
    id: "automatic-recording",
    title: "Automatic recording",
    group: "recording",
    description: "Tolvek starts a meeting when an eligible app opens the microphone and stops it after the app releases the microphone.",
  },
  {
    id: "microphone-exclusions",
    title: "Excluded apps",
    group: "recording",
    description: "A ticked app never starts a recording, and its audio is excluded from the system track.",
  },
  { id: "recording-limits", title: "Limits", group: "recording", description: "Set when Tolvek discards a short recording and how long it keeps audio." },
  { id: "models", title: "Models", group: "transcripts", description: "Download speech and speaker models before your first meeting." },
  {
    id: "speaker-matching",
    title: "Speaker matching",
    group: "transcripts",
    description: "How confident a voiceprint match must be before Tolvek suggests or assigns.",
  },
  { id: "dictionary", title: "Dictionary", group: "transcripts", description: "Correct names and phrases in your transcripts." },
  { id: "playback", title: "Playback", group: "transcripts", description: "Control what you hear when you play a recording." },
  { id: "export", title: "Export", group: "transcripts", description: "Tolvek writes meeting notes to your configured export directory." },
  { id: "keyboard", title: "Keyboard", group: "app", description: "Press a binding to record a new shortcut. Changes apply immediately." },
  { id: "developer", title: "Developer", group: "app", description: "View local diagnostics and speaker matching information." },
  { id: "about", title: "About", group: "app", description: "Tolvek and its audio-processing sidecar version details." },
];

export const groupTitles: Readonly<Record<SettingsGroup, string>> = { recording: "Recording", transcripts: "Transcripts", app: "App" };

/** A page id outside the list shows the first page. */
export const settingsPage = (id: string): SettingsPage => settingsPages.find((page) => page.id === id) ?? settingsPages[0];

export interface SettingsDestination {
  id: string;
  title: string;
  pageId: string;
  elementId: string;
}

const destination = (id: string, title: string, pageId: string, elementId: string): SettingsDestination => ({ id, title, pageId, elementId });

export const settingsDestinations: readonly SettingsDestination[] = [
  destination("keyboard", "Keyboard", "keyboard", "settings-keyboard"),
  destination("permissions", "Permissions", "permissions", "settings-permissions"),
  destination("models", "Models", "models", "settings-models"),
  destination("preferred-microphones", "Preferred microphones", "preferred-microphones", "settings-preferred-microphones"),
  destination("appearance", "Appearance", "general", "appearance"),
  destination("dock-presence", "Taskbar presence", "general", "dock-mode"),
  destination("show-onboarding", "Show onboarding", "about", "show-onboarding"),
  destination("automatic-recording", "Automatic recording", "automatic-recording", "auto-recording"),
  destination("stop-grace", "Stop after the microphone is released for", "automatic-recording", "stop-grace"),
  destination("playback", "Playback", "playback", "playback"),
  destination("recording-limits", "Recording limits", "recording-limits", "settings-recording-limits"),
  destination("speaker-matching", "Speaker matching", "speaker-matching", "settings-speaker-matching"),
  destination("microphone-exclusions", "Microphone exclusions", "microphone-exclusions", "settings-microphone-exclusions"),
  destination("dictionary", "Dictionary", "dictionary", "settings-dictionary"),
  destination("export-directory", "Export directory", "export", "export-directory"),
  destination("developer", "Developer", "developer", "settings-developer"),
  destination("about", "About", "about", "settings-about"),
  destination("updates", "Updates", "about", "settings-updates"),
  destination("debug-capture", "Debug capture", "developer", "debug-capture"),
];

/** Destinations whose title and page title contain the trimmed query, ignoring case; none for an empty one. */
export function searchDestinations(query: string): SettingsDestination[] {
  const wanted = query.trim().toLowerCase();
  if (wanted === "") return [];
  return settingsDestinations.filter((entry) => `${entry.title} ${settingsPage(entry.pageId).title}`.toLowerCase().includes(wanted));
}
