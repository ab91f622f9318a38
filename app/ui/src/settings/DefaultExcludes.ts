// Applications that never start a recording unless the user says otherwise: tools that
// listen to the microphone for their own reasons. On Linux the same applications (and
// the sound settings that show a live input level) go by their desktop entry ids, or
// their executable names where they have no entry.

export const DEFAULT_EXCLUDES_VERSION = 3;

export const defaultExcludedBundleIds: readonly string[] = [
  "com.apple.systempreferences",
  "org.gnome.Settings",
  "gnome-control-center",
  "org.kde.systemsettings",
  "org.pulseaudio.pavucontrol",
  "pavucontrol",
  "dev.duzodozi.rariva",
  "com.apple.Siri",
  "com.apple.SiriNCService",
  "com.apple.CoreSpeech",
  "ai.krisp.krispMac",
  "com.electron.wispr-flow",
  "com.superduper.superwhisper",
  "com.seewillow.WillowMac",
  "com.prakashjoshipax.VoiceInk",
  "com.electron.aqua-voice",
  "com.apple.VoiceMemos",
  "org.gnome.SoundRecorder",
  "com.goodsnooze.macwhisper",
  "com.goodsnooze.MacWhisper",
];

// The default exclusions that exist on Linux; the others are macOS applications.
const linuxDefaults: ReadonlySet<string> = new Set([
  "org.gnome.Settings",
  "gnome-control-center",
  "org.kde.systemsettings",
  "org.pulseaudio.pavucontrol",
  "pavucontrol",
  "dev.duzodozi.rariva",
  "org.gnome.SoundRecorder",
]);

/** Default exclusions that exist only on macOS: never offered on this system unless seen. */
export const macOnlyBundleIds: ReadonlySet<string> = new Set(defaultExcludedBundleIds.filter((id) => !linuxDefaults.has(id)));

/**
 * Default exclusions that are one application under two ids (its desktop entry id and its
 * executable name): the first id's row stands for both, and ticking it ticks both.
 */
export const sameApplicationIds: Readonly<Record<string, readonly string[]>> = {
  "org.gnome.Settings": ["org.gnome.Settings", "gnome-control-center"],
  "gnome-control-center": ["org.gnome.Settings", "gnome-control-center"],
  "org.pulseaudio.pavucontrol": ["org.pulseaudio.pavucontrol", "pavucontrol"],
  pavucontrol: ["org.pulseaudio.pavucontrol", "pavucontrol"],
};

/** What the recorder is asked to leave out: an application of macOS cannot play here. */
export const recorderExclusions = (excluded: readonly string[]): string[] => excluded.filter((id) => !macOnlyBundleIds.has(id));

export const appDisplayNames: Readonly<Record<string, string>> = {
  "com.apple.systempreferences": "System Settings",
  "org.gnome.Settings": "Settings",
  "gnome-control-center": "Settings",
  "org.kde.systemsettings": "System Settings",
  "org.pulseaudio.pavucontrol": "Volume Control",
  pavucontrol: "Volume Control",
  "dev.duzodozi.rariva": "Rariva",
  "com.apple.Siri": "Siri",
  "com.apple.SiriNCService": "Siri",
  "com.apple.CoreSpeech": "macOS Dictation and Siri",
  "ai.krisp.krispMac": "Krisp",
  "com.electron.wispr-flow": "Wispr Flow",
  "com.superduper.superwhisper": "Superwhisper",
  "com.seewillow.WillowMac": "Willow",
  "com.prakashjoshipax.VoiceInk": "VoiceInk",
  "com.electron.aqua-voice": "Aqua Voice",
  "com.apple.VoiceMemos": "Voice Memos",
  "org.gnome.SoundRecorder": "Sound Recorder",
  "com.goodsnooze.macwhisper": "MacWhisper",
  "com.goodsnooze.MacWhisper": "MacWhisper",
  "com.descript.beachcube": "Descript",
};

export interface ExcludeFields {
  excludedBundleIds: string[];
  defaultExcludesVersion: number;
  defaultExcludesRemoved: string[];
}

/**
 * Brings an older default list up to date: the user's list first, then every default it
 * lacks that the user has not removed. Returns the same record when nothing is due.
 */
export function mergeDefaultExcludes<T extends ExcludeFields>(settings: T): T {
  if (settings.defaultExcludesVersion >= DEFAULT_EXCLUDES_VERSION) return settings;
  const removed = new Set(settings.defaultExcludesRemoved);
  const merged = [...new Set([...settings.excludedBundleIds, ...defaultExcludedBundleIds.filter((id) => !removed.has(id))])];
  return { ...settings, excludedBundleIds: merged, defaultExcludesVersion: DEFAULT_EXCLUDES_VERSION };
}
