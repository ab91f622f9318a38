// The rules of automatic recording: which applications start a recording, how often,
// and what the new meeting is called.
import type { ReducerSettings } from "./RecordingState";

/**
 * Known meeting applications: display names, and no first-recording notice. Beside the
 * macOS ids stand the Linux desktop entry ids of the same applications: those of native
 * packages (no dot) and their Flatpak ids.
 */
export const meetingApps: Readonly<Record<string, string>> = {
  "us.zoom.xos": "Zoom",
  "com.google.Chrome": "Chrome",
  "com.microsoft.teams2": "Teams",
  "com.microsoft.teams": "Teams",
  "com.tinyspeck.slackmacgap": "Slack",
  "com.hnc.Discord": "Discord",
  "com.apple.FaceTime": "FaceTime",
  "com.apple.Safari": "Safari",
  "company.thebrowser.Browser": "Arc",
  "com.brave.Browser": "Brave",
  "com.webex.meetingmanager": "Webex",
  "us.zoom.Zoom": "Zoom",
  Zoom: "Zoom",
  zoom: "Zoom",
  "google-chrome": "Chrome",
  "google-chrome-beta": "Chrome",
  "google-chrome-stable": "Chrome",
  "org.chromium.Chromium": "Chromium",
  chromium: "Chromium",
  "chromium-browser": "Chromium",
  "com.microsoft.Teams": "Teams",
  teams: "Teams",
  "teams-for-linux": "Teams",
  "com.github.IsmaelMartinez.teams_for_linux": "Teams",
  "com.slack.Slack": "Slack",
  slack: "Slack",
  "com.discordapp.Discord": "Discord",
  discord: "Discord",
  "org.mozilla.firefox": "Firefox",
  firefox: "Firefox",
  "firefox-esr": "Firefox",
  "brave-browser": "Brave",
  "com.microsoft.Edge": "Edge",
  "microsoft-edge": "Edge",
  "com.cisco.Webex": "Webex",
  webex: "Webex",
  "org.jitsi.jitsi-meet": "Jitsi Meet",
  "jitsi-meet": "Jitsi Meet",
  "com.skype.Client": "Skype",
  skypeforlinux: "Skype",
  "org.signal.Signal": "Signal",
  "signal-desktop": "Signal",
  "org.telegram.desktop": "Telegram",
  "telegram-desktop": "Telegram",
  "com.vivaldi.Vivaldi": "Vivaldi",
  "vivaldi-stable": "Vivaldi",
};

export const AUTO_START_DEBOUNCE_MS = 60_000;

const hasOwn = (record: object, key: string) => Object.prototype.hasOwnProperty.call(record, key);

export const isKnownMeetingApp = (bundleId: string): boolean => hasOwn(meetingApps, bundleId);

export const meetingAppName = (bundleId: string): string => (isKnownMeetingApp(bundleId) ? meetingApps[bundleId] : bundleId);

/**
 * Whether the engine named the application: it reports a desktop entry id (with or without
 * dots) or an executable name, and "pid <n>" only when it could not tell whose process it is.
 */
export const isResolvedAppIdentity = (text: string): boolean => text.trim() !== "" && !/^pid \d+$/.test(text);

export const isExcludedApp = (bundleId: string, settings: Pick<ReducerSettings, "excludedBundleIds">): boolean =>
  settings.excludedBundleIds.includes(bundleId);

export type AutoStartDecision =
  | { start: true }
  | { start: false; reason: "busy" | "auto_record_off" | "excluded" | "not_an_app" };

export function decideAutoStart(bundleId: string, settings: ReducerSettings, idle: boolean): AutoStartDecision {
  if (!idle) return { start: false, reason: "busy" };
  if (!settings.autoRecord) return { start: false, reason: "auto_record_off" };
  if (isExcludedApp(bundleId, settings)) return { start: false, reason: "excluded" };
  if (isResolvedAppIdentity(bundleId)) return { start: true };
  return { start: false, reason: "not_an_app" };
}

const elapsedMs = (last: string, now: string) => Date.parse(now) - Date.parse(last);

export function autoStartDebounceElapsed(last: string | undefined, now: string): boolean {
  if (last === undefined) return true;
  const elapsed = elapsedMs(last, now);
  return !Number.isFinite(elapsed) || elapsed >= AUTO_START_DEBOUNCE_MS;
}

export function autoStartRetryDelay(last: string, now: string): number {
  const elapsed = elapsedMs(last, now);
  return Number.isFinite(elapsed) ? Math.max(0, AUTO_START_DEBOUNCE_MS - elapsed) : AUTO_START_DEBOUNCE_MS;
}

/** "<name> HHMM" in local time: the application's name, else "Meeting". */
export function meetingTitlePrefill(bundleId: string | null, at: string, appName?: string): string {
  const name = appName ? appName : bundleId ? meetingAppName(bundleId) : "Meeting";
  const time = new Date(at);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${name} ${two(time.getHours())}${two(time.getMinutes())}`;
}
