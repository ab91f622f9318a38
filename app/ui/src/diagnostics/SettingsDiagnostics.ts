// The settings summary a problem report may carry: a fixed list of choices, each checked
// against what it can be; everything that could name a person, device, folder or app is
// replaced by "[omitted]".
import type { Settings } from "../settings/Settings";

export const SETTINGS_NOT_PREPARED = "Settings diagnostics could not be prepared.";

type Check = (value: unknown) => boolean;

const oneOf = (...allowed: unknown[]): Check => (value) => allowed.includes(value);
const bool: Check = (value) => typeof value === "boolean";
const finite: Check = (value) => typeof value === "number" && Number.isFinite(value);
const orNull = (check: Check): Check => (value) => value === null || check(value);

const CHECKED: Array<[keyof Settings, Check]> = [
  ["theme", oneOf("system", "light", "dark")],
  ["timeFormat", oneOf("system", "12h", "24h")],
  ["dockMode", oneOf("dock", "menubar")],
  ["launchAtLogin", bool],
  ["autoRecord", bool],
  ["autoCheckUpdates", bool],
  ["autoSwitchPreferredInput", bool],
  ["defaultExcludesVersion", finite],
  ["minDurationS", finite],
  ["stopGraceS", finite],
  ["retentionDays", orNull(finite)],
  ["debugCapture", bool],
  ["interactionLog", bool],
  ["speakerMatchAutoEnabled", bool],
  ["speakerMatchAuto", finite],
  ["speakerMatchReview", finite],
  ["speakerMatchMinMeetings", finite],
  ["speakerMatchMinVoiceprints", finite],
  ["playbackMicGate", bool],
  ["playbackSkipBackS", oneOf(5, 10, 15, 30)],
  ["playbackSkipForwardS", oneOf(5, 10, 15, 30)],
  ["widgetExpanded", bool],
  ["onboardingCompleted", orNull(bool)],
  ["onboardingStep", oneOf("welcome", "permissions", "models", "preferred-microphone", "excluded-apps", "walkthrough", "done")],
];

const OMITTED: Array<keyof Settings> = [
  "exportDirectory",
  "excludedBundleIds",
  "preferredInputUids",
  "preferredInputNames",
  "outputRouteAnswers",
  "shortcutBindings",
  "seenBundleIds",
  "defaultExcludesRemoved",
  "widgetPosition",
  "mainWindowFrame",
];

/** settings.json of the bundle; throws SETTINGS_NOT_PREPARED for any value out of its set. */
export function settingsDiagnostics(settings: Settings): string {
  const summary: Record<string, unknown> = {};
  for (const [key, check] of CHECKED) {
    const value: unknown = settings[key];
    if (!check(value)) throw new Error(SETTINGS_NOT_PREPARED);
    summary[key] = value;
  }
  for (const key of OMITTED) summary[key] = "[omitted]";
  return `${JSON.stringify(summary, null, 2)}\n`;
}
