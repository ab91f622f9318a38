// The typed settings record and its text rows. Reading is forgiving: a missing, malformed
// or out-of-range value gives its default or the nearest valid value.
import { DEFAULT_EXCLUDES_VERSION, defaultExcludedBundleIds } from "./DefaultExcludes";
import { isValidPlaybackSpeed } from "./PlaybackSpeed";
import { isRecord } from "../shared/isRecord";

export type Theme = "system" | "light" | "dark";
export type TimeFormat = "system" | "12h" | "24h";
export type DockMode = "dock" | "menubar";
export type OutputRouteAnswer = "headphones" | "speakers";
export type OnboardingStep =
  | "welcome"
  | "permissions"
  | "models"
  | "preferred-microphone"
  | "excluded-apps"
  | "walkthrough"
  | "done";

export interface InputName {
  name: string;
  transport: string;
}

export interface Settings {
  theme: Theme;
  timeFormat: TimeFormat;
  dockMode: DockMode;
  launchAtLogin: boolean;
  exportDirectory: string | null;
  autoRecord: boolean;
  consentReminder: boolean;
  autoCheckUpdates: boolean;
  autoSwitchPreferredInput: boolean;
  excludedBundleIds: string[];
  preferredInputUids: string[];
  preferredInputNames: Record<string, InputName>;
  outputRouteAnswers: Record<string, OutputRouteAnswer>;
  shortcutBindings: Record<string, string>;
  seenBundleIds: Record<string, string>;
  defaultExcludesVersion: number;
  defaultExcludesRemoved: string[];
  minDurationS: number;
  stopGraceS: number;
  retentionDays: number | null;
  retentionClockStart: string | null;
  debugCapture: boolean;
  interactionLog: boolean;
  speakerMatchAutoEnabled: boolean;
  speakerMatchAuto: number;
  speakerMatchReview: number;
  speakerMatchMinMeetings: number;
  speakerMatchMinVoiceprints: number;
  playbackMicGate: boolean;
  playbackSkipBackS: number;
  playbackSkipForwardS: number;
  playbackSpeed: number;
  playerBarHeight: number | null;
  widgetPosition: { x: number; y: number } | null;
  widgetExpanded: boolean;
  widgetHideFromCapture: boolean;
  mainWindowFrame: { x: number; y: number; width: number; height: number } | null;
  onboardingCompleted: boolean | null;
  onboardingStep: OnboardingStep;
}

/** A stored row as read: absent (no row), or its value (NULL included). */
type Stored = { present: false } | { present: true; value: string | null };

interface ReadContext {
  /** The table holds no rows at all (a library that was never set up). */
  empty: boolean;
  /** Fields read so far, in table order. */
  read: Partial<Settings>;
}

interface Field<K extends keyof Settings> {
  key: string;
  read(stored: Stored, context: ReadContext): Settings[K];
  /** The row's value; undefined writes nothing. */
  write(value: Settings[K]): string | null | undefined;
}

const valueOf = (stored: Stored): string | null | undefined => (stored.present ? stored.value : undefined);

function number(stored: Stored, fallback: number): number {
  const value = valueOf(stored);
  if (value === undefined || value === null || value.trim() === "") return fallback;
  const parsed = Number(value);
  return Number.isFinite(parsed) ? parsed : fallback;
}

function json(stored: Stored): unknown {
  const value = valueOf(stored);
  if (value === undefined || value === null) return undefined;
  try {
    return JSON.parse(value) ?? undefined;
  } catch {
    return undefined;
  }
}

const textList = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];
const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));
const isFiniteNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

const flag = <K extends keyof Settings>(key: string, fallback: boolean): Field<K> => ({
  key,
  read: (stored) => (stored.present ? stored.value === "1" : fallback) as Settings[K],
  write: (value) => (value ? "1" : "0"),
});

const oneOf = <K extends keyof Settings>(key: string, allowed: readonly string[], fallback: string): Field<K> => ({
  key,
  read: (stored) => {
    const value = valueOf(stored);
    return (typeof value === "string" && allowed.includes(value) ? value : fallback) as Settings[K];
  },
  write: (value) => value as string | null,
});

const decimal = <K extends keyof Settings>(key: string, read: (stored: Stored, context: ReadContext) => number): Field<K> => ({
  key,
  read: read as Field<K>["read"],
  write: (value) => (value === null ? null : String(value)),
});

const jsonField = <K extends keyof Settings>(key: string, read: (parsed: unknown, stored: Stored) => Settings[K]): Field<K> => ({
  key,
  read: (stored) => read(json(stored), stored),
  write: (value) => JSON.stringify(value ?? null),
});

const mapOf = <V>(parsed: unknown, keep: (value: unknown, key: string) => V | undefined): Record<string, V> => {
  const out: Record<string, V> = {};
  if (!isRecord(parsed)) return out;
  for (const [key, value] of Object.entries(parsed)) {
    const kept = keep(value, key);
    if (kept !== undefined) out[key] = kept;
  }
  return out;
};

const skipSeconds = [5, 10, 15, 30];

export const onboardingSteps: readonly OnboardingStep[] = [
  "welcome",
  "permissions",
  "models",
  "preferred-microphone",
  "excluded-apps",
  "walkthrough",
  "done",
];

/** Every stored setting, in the table's order (the order of writing too). */
export const settingsFields: { [K in keyof Settings]: Field<K> } = {
  theme: oneOf("theme", ["light", "dark"], "system"),
  timeFormat: oneOf("time_format", ["12h", "24h"], "system"),
  dockMode: oneOf("dock_mode", ["menubar"], "dock"),
  launchAtLogin: flag("launch_at_login", false),
  exportDirectory: {
    key: "export_directory",
    read: (stored) => {
      const value = valueOf(stored);
      return typeof value === "string" && value.trim() !== "" ? value : null;
    },
    write: (value) => value,
  },
  autoRecord: flag("auto_record", true),
  consentReminder: flag("consent_reminder", true),
  autoCheckUpdates: flag("auto_check_updates", true),
  autoSwitchPreferredInput: flag("auto_switch_preferred_input", true),
  excludedBundleIds: jsonField("excluded_bundle_ids", (parsed, stored) =>
    stored.present ? textList(parsed) : [...defaultExcludedBundleIds],
  ),
  preferredInputUids: jsonField("preferred_input_uids", textList),
  preferredInputNames: jsonField("preferred_input_names", (parsed) =>
    mapOf(parsed, (value) =>
      isRecord(value) && typeof value.name === "string" && typeof value.transport === "string"
        ? { name: value.name, transport: value.transport }
        : undefined,
    ),
  ),
  outputRouteAnswers: jsonField("output_route_answers", (parsed) =>
    mapOf(parsed, (value, key) =>
      key !== "" && (value === "headphones" || value === "speakers") ? (value as OutputRouteAnswer) : undefined,
    ),
  ),
  shortcutBindings: jsonField("keyboard_bindings", (parsed) =>
    mapOf(parsed, (value) => (typeof value === "string" ? value : undefined)),
  ),
  seenBundleIds: jsonField("seen_bundle_ids", (parsed) => mapOf(parsed, (value) => String(value))),
  defaultExcludesVersion: decimal("default_excludes_version", (stored, context) =>
    Math.max(0, number(stored, stored.present || !context.empty ? 0 : DEFAULT_EXCLUDES_VERSION)),
  ),
  defaultExcludesRemoved: jsonField("default_excludes_removed", textList),
  minDurationS: decimal("min_duration_s", (stored) => Math.max(0, number(stored, 120))),
  stopGraceS: decimal("stop_grace_s", (stored) => clamp(number(stored, 8), 0, 120)),
  retentionDays: {
    key: "retention_days",
    read: (stored) => {
      const value = valueOf(stored);
      return value === undefined || value === null || value === "" ? null : number(stored, 0);
    },
    write: (value) => (value === null ? null : String(value)),
  },
  retentionClockStart: {
    key: "retention_clock_start",
    read: (stored) => {
      const value = valueOf(stored);
      return value === undefined || value === null || value === "" ? null : value;
    },
    write: (value) => value,
  },
  debugCapture: flag("debug_capture", true),
  interactionLog: flag("interaction_log", true),
  speakerMatchAutoEnabled: flag("speaker_match_auto_enabled", true),
  speakerMatchAuto: decimal("speaker_match_auto", (stored) => clamp(number(stored, 0.7), 0.7, 1)),
  speakerMatchReview: decimal("speaker_match_review", (stored, context) =>
    clamp(number(stored, 0.55), 0, context.read.speakerMatchAuto ?? 0.7),
  ),
  speakerMatchMinMeetings: decimal("speaker_match_min_meetings", (stored) => Math.max(1, Math.trunc(number(stored, 2)))),
  speakerMatchMinVoiceprints: decimal("speaker_match_min_voiceprints", (stored) =>
    Math.max(1, Math.trunc(number(stored, 20))),
  ),
  playbackMicGate: flag("playback_mic_gate", true),
  playbackSkipBackS: decimal("playback_skip_back_s", (stored) => {
    const value = number(stored, 5);
    return skipSeconds.includes(value) ? value : 5;
  }),
  playbackSkipForwardS: decimal("playback_skip_forward_s", (stored) => {
    const value = number(stored, 5);
    return skipSeconds.includes(value) ? value : 5;
  }),
  playbackSpeed: {
    key: "playback_speed",
    read: (stored) => {
      const value = number(stored, 1);
      return isValidPlaybackSpeed(value) ? value : 1;
    },
    write: (value) => (isValidPlaybackSpeed(value) ? String(value) : undefined),
  },
  playerBarHeight: {
    key: "player_bar_height",
    read: (stored) => {
      const value = number(stored, 0);
      return value > 0 ? value : null;
    },
    write: (value) => (value === null ? null : String(value)),
  },
  widgetPosition: jsonField("widget_position", (parsed) =>
    isRecord(parsed) && isFiniteNumber(parsed.x) && isFiniteNumber(parsed.y) ? { x: parsed.x, y: parsed.y } : null,
  ),
  widgetExpanded: flag("widget_expanded", false),
  widgetHideFromCapture: flag("widget_hide_from_capture", false),
  mainWindowFrame: jsonField("main_window_frame", (parsed) =>
    isRecord(parsed) &&
    isFiniteNumber(parsed.x) &&
    isFiniteNumber(parsed.y) &&
    isFiniteNumber(parsed.width) &&
    isFiniteNumber(parsed.height) &&
    parsed.width > 0 &&
    parsed.height > 0
      ? { x: parsed.x, y: parsed.y, width: parsed.width, height: parsed.height }
      : null,
  ),
  onboardingCompleted: {
    key: "onboarding_completed",
    read: (stored) => {
      const value = valueOf(stored);
      return value === "1" ? true : value === "0" ? false : null;
    },
    write: (value) => (value === null ? null : value ? "1" : "0"),
  },
  onboardingStep: oneOf("onboarding_step", onboardingSteps, "welcome"),
};

const fieldNames = Object.keys(settingsFields) as Array<keyof Settings>;

/** The record of a settings table given as key → value rows. */
export function readSettings(rows: ReadonlyMap<string, string | null>): Settings {
  const context: ReadContext = { empty: rows.size === 0, read: {} };
  for (const name of fieldNames) {
    const field = settingsFields[name] as Field<typeof name>;
    const stored: Stored = rows.has(field.key) ? { present: true, value: rows.get(field.key) ?? null } : { present: false };
    (context.read as Record<string, unknown>)[name] = field.read(stored, context);
  }
  return context.read as Settings;
}

export const defaultSettings: Readonly<Settings> = readSettings(new Map());

/** The rows a patch writes, in the table's order; `null` stands for a NULL value. */
export function settingsToRows(patch: Partial<Settings>): Array<[key: string, value: string | null]> {
  const rows: Array<[string, string | null]> = [];
  for (const name of fieldNames) {
    if (!(name in patch) || patch[name] === undefined) continue;
    const field = settingsFields[name] as Field<typeof name>;
    const value = field.write(patch[name] as never);
    if (value !== undefined) rows.push([field.key, value]);
  }
  return rows;
}
