// The settings record over real rows: what each stored text reads as, what each field
// writes, the default-exclusion merge and the preferred-microphone helpers.
import { describe, expect, it, vi } from "vitest";
import { listen } from "../../src/host";
import { defaultExcludedBundleIds, mergeDefaultExcludes } from "../../src/settings/DefaultExcludes";
import { isValidPlaybackSpeed, stepPlaybackSpeed } from "../../src/settings/PlaybackSpeed";
import {
  preferredInputRows,
  reconcilePreferredInputs,
  movePreferredInput,
  removePreferredInput,
  addPreferredInput,
  type InputDevice,
} from "../../src/settings/PreferredInputs";
import { defaultSettings, readSettings, settingsToRows, type Settings } from "../../src/settings/Settings";
import {
  broadcastSettingsUpdated,
  loadSettings,
  onSettingsUpdated,
  saveSettings,
  settingsWritten,
} from "../../src/settings/SettingsStore";
import { useLibrary } from "./support/library";

const library = useLibrary();
const seededSeven = [
  "com.apple.systempreferences",
  "dev.duzodozi.rariva",
  "com.apple.Siri",
  "com.apple.SiriNCService",
  "ai.krisp.krispMac",
  "com.electron.wispr-flow",
  "com.superduper.superwhisper",
];

function store(rows: Record<string, string | null>): void {
  const { raw } = library();
  raw.exec("DELETE FROM settings");
  const insert = raw.prepare("INSERT INTO settings (key, value) VALUES (?, ?)");
  for (const [key, value] of Object.entries(rows)) insert.run(key, value);
}

const storedRows = () =>
  Object.fromEntries(
    (library().raw.prepare("SELECT key, value FROM settings").all() as Array<{ key: string; value: string | null }>).map(
      (row) => [row.key, row.value],
    ),
  );

describe("reading stored values", () => {
  const cases: Array<[string, string | null, keyof Settings, unknown]> = [
    ["theme", "dark", "theme", "dark"],
    ["theme", "sepia", "theme", "system"],
    ["time_format", "24h", "timeFormat", "24h"],
    ["dock_mode", "menubar", "dockMode", "menubar"],
    ["dock_mode", "tray", "dockMode", "dock"],
    ["launch_at_login", "1", "launchAtLogin", true],
    ["auto_record", "true", "autoRecord", false],
    ["auto_record", null, "autoRecord", false],
    ["export_directory", "   ", "exportDirectory", null],
    ["export_directory", " /data/Meetings ", "exportDirectory", " /data/Meetings "],
    ["excluded_bundle_ids", "[]", "excludedBundleIds", []],
    ["excluded_bundle_ids", '{"a":1}', "excludedBundleIds", []],
    ["excluded_bundle_ids", '["a", 3, "b"]', "excludedBundleIds", ["a", "b"]],
    ["excluded_bundle_ids", "not json", "excludedBundleIds", []],
    ["preferred_input_names", '{"u1":{"name":"USB","transport":"usb"},"u2":{"name":3}}', "preferredInputNames", { u1: { name: "USB", transport: "usb" } }],
    ["output_route_answers", '{"":"speakers","o1":"headphones","o2":"loud"}', "outputRouteAnswers", { o1: "headphones" }],
    ["keyboard_bindings", '{"meeting.find":"Ctrl+F","x":1}', "shortcutBindings", { "meeting.find": "Ctrl+F" }],
    ["seen_bundle_ids", '{"us.zoom.Zoom":5}', "seenBundleIds", { "us.zoom.Zoom": "5" }],
    ["seen_bundle_ids", "[1]", "seenBundleIds", {}],
    ["default_excludes_version", "-4", "defaultExcludesVersion", 0],
    ["min_duration_s", "-1", "minDurationS", 0],
    ["min_duration_s", "", "minDurationS", 120],
    ["stop_grace_s", "500", "stopGraceS", 120],
    ["stop_grace_s", "-3", "stopGraceS", 0],
    ["stop_grace_s", "abc", "stopGraceS", 8],
    ["retention_days", "", "retentionDays", null],
    ["retention_days", "soon", "retentionDays", 0],
    ["retention_days", "30", "retentionDays", 30],
    ["retention_clock_start", "", "retentionClockStart", null],
    ["speaker_match_auto", "0.5", "speakerMatchAuto", 0.7],
    ["speaker_match_auto", "1.5", "speakerMatchAuto", 1],
    ["speaker_match_review", "-1", "speakerMatchReview", 0],
    ["speaker_match_min_meetings", "0.4", "speakerMatchMinMeetings", 1],
    ["speaker_match_min_voiceprints", "25.9", "speakerMatchMinVoiceprints", 25],
    ["playback_skip_back_s", "15", "playbackSkipBackS", 15],
    ["playback_skip_forward_s", "20", "playbackSkipForwardS", 5],
    ["playback_speed", "1.25", "playbackSpeed", 1],
    ["playback_speed", "2.5", "playbackSpeed", 2.5],
    ["playback_speed", "3.1", "playbackSpeed", 1],
    ["player_bar_height", "0", "playerBarHeight", null],
    ["player_bar_height", "240", "playerBarHeight", 240],
    ["widget_position", '{"x":10,"y":"20"}', "widgetPosition", null],
    ["widget_position", '{"x":10,"y":-20}', "widgetPosition", { x: 10, y: -20 }],
    ["widget_expanded", "yes", "widgetExpanded", false],
    ["main_window_frame", '{"x":0,"y":0,"width":0,"height":600}', "mainWindowFrame", null],
    ["main_window_frame", '{"x":5,"y":6,"width":960,"height":600}', "mainWindowFrame", { x: 5, y: 6, width: 960, height: 600 }],
    ["onboarding_completed", "yes", "onboardingCompleted", null],
    ["onboarding_completed", "0", "onboardingCompleted", false],
    ["onboarding_step", "models", "onboardingStep", "models"],
    ["onboarding_step", "finale", "onboardingStep", "welcome"],
  ];

  it.each(cases)("%s = %j reads as its field %s = %j", (key, value, field, expected) => {
    expect(readSettings(new Map([[key, value]]))[field]).toEqual(expected);
  });

  it("reads the review band against the auto band just read", () => {
    const read = readSettings(new Map([["speaker_match_auto", "0.8"], ["speaker_match_review", "0.9"]]));
    expect([read.speakerMatchAuto, read.speakerMatchReview]).toEqual([0.8, 0.8]);
  });

  it("has 39 stored keys with their defaults", () => {
    expect(settingsToRows(defaultSettings).map(([key]) => key)).toHaveLength(39);
    expect(defaultSettings).toMatchObject({
      theme: "system",
      autoRecord: true,
      excludedBundleIds: defaultExcludedBundleIds,
      defaultExcludesVersion: 3,
      minDurationS: 120,
      stopGraceS: 8,
      speakerMatchAuto: 0.7,
      speakerMatchReview: 0.55,
      speakerMatchMinMeetings: 2,
      speakerMatchMinVoiceprints: 20,
      onboardingCompleted: null,
      onboardingStep: "welcome",
    });
  });
});

describe("writing", () => {
  it("writes each field in its text form, in the table's order", () => {
    expect(
      settingsToRows({
        onboardingCompleted: null,
        widgetPosition: null,
        theme: "dark",
        launchAtLogin: true,
        exportDirectory: null,
        retentionDays: null,
        stopGraceS: 500,
        excludedBundleIds: ["a"],
        playbackSpeed: 1.25,
      }),
    ).toEqual([
      ["theme", "dark"],
      ["launch_at_login", "1"],
      ["export_directory", null],
      ["excluded_bundle_ids", '["a"]'],
      ["stop_grace_s", "500"],
      ["retention_days", null],
      ["widget_position", "null"],
      ["onboarding_completed", null],
    ]);
  });

  it("round-trips through the table, and an empty patch writes nothing", async () => {
    store({});
    await saveSettings({});
    expect(storedRows()).toEqual({});
    await saveSettings({ stopGraceS: 30, mainWindowFrame: { x: 1, y: 2, width: 1000, height: 700 }, playbackSpeed: 1.5 });
    const read = await loadSettings();
    expect([read.stopGraceS, read.mainWindowFrame, read.playbackSpeed]).toEqual([30, { x: 1, y: 2, width: 1000, height: 700 }, 1.5]);
  });
});

describe("the default exclusions", () => {
  it("an empty table reads as all defaults and writes nothing", async () => {
    store({});
    const read = await loadSettings();
    expect(read).toEqual(defaultSettings);
    expect(storedRows()).toEqual({});
  });

  it("a freshly migrated library merges the seeded seven with the defaults and writes version 3", async () => {
    const read = await loadSettings();
    expect(read.excludedBundleIds.slice(0, 7)).toEqual(seededSeven);
    expect(new Set(read.excludedBundleIds)).toEqual(new Set(defaultExcludedBundleIds));
    expect(read.excludedBundleIds).toHaveLength(defaultExcludedBundleIds.length);
    await settingsWritten();
    expect(storedRows().default_excludes_version).toBe("3");
    expect(JSON.parse(storedRows().excluded_bundle_ids!)).toEqual(read.excludedBundleIds);
  });

  // The shell answers reads of a library at once but holds its first writes until the whole
  // check of the file has ended: seconds on a large library, which the first window's
  // settings must not wait for.
  it("answers the merged record while its write is held, and a save made meanwhile lands after it", async () => {
    const { host } = library();
    const execute = host.commands.get("sql.execute")!;
    const held: Array<() => void> = [];
    host.commands.set("sql.execute", (call) => new Promise((resolve) => held.push(() => resolve(execute(call)))));
    const read = await loadSettings();
    expect(read.defaultExcludesVersion).toBe(3);
    await vi.waitFor(() => expect(held.length).toBe(1));
    expect(storedRows().default_excludes_version).toBe("0");

    // The user removes every exclusion before the merge is written: theirs is the last word.
    const saving = saveSettings({ excludedBundleIds: [] });
    host.commands.set("sql.execute", execute);
    while (held.length > 0) held.shift()!();
    await saving;
    await settingsWritten();
    expect(storedRows().default_excludes_version).toBe("3");
    expect(storedRows().excluded_bundle_ids).toBe("[]");
  });

  it("never brings back a default the user removed, and keeps their own entries first", () => {
    const merged = mergeDefaultExcludes({
      excludedBundleIds: ["com.example.mine", "com.apple.Siri"],
      defaultExcludesVersion: 0,
      defaultExcludesRemoved: ["pavucontrol", "org.pulseaudio.pavucontrol"],
    });
    expect(merged.excludedBundleIds.slice(0, 2)).toEqual(["com.example.mine", "com.apple.Siri"]);
    expect(merged.excludedBundleIds).not.toContain("pavucontrol");
    expect(merged.excludedBundleIds).toContain("org.gnome.Settings");
    expect(merged.defaultExcludesVersion).toBe(3);
  });

  it("an explicitly empty list stays empty", async () => {
    store({ excluded_bundle_ids: "[]", default_excludes_version: "3" });
    expect((await loadSettings()).excludedBundleIds).toEqual([]);
  });
});

describe("broadcasts", () => {
  it("every listener reloads on a broadcast; unsubscribing twice is harmless", async () => {
    const seen: number[] = [];
    const stop = onSettingsUpdated(loadSettings, (settings) => seen.push(settings.stopGraceS));
    const heard = new Promise<unknown>((resolve) => void listen("tolvek:settings-updated", (event) => resolve(event.payload)));
    await saveSettings({ stopGraceS: 12 });
    await broadcastSettingsUpdated({ stopGraceS: 12 });
    expect(await heard).toEqual({ stopGraceS: 12 });
    await vi.waitFor(() => expect(seen).toEqual([12]));
    stop();
    stop();
    await broadcastSettingsUpdated();
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(seen).toEqual([12]);
  });
});

describe("playback speed", () => {
  it.each([
    [0.5, true],
    [3, true],
    [1.25, false],
    [0.4, false],
    [Number.NaN, false],
  ])("%s is valid: %s", (speed, valid) => expect(isValidPlaybackSpeed(speed)).toBe(valid));

  it.each([
    [3, 1, 3],
    [0.5, -1, 0.5],
    [1.25, 1, 1.1],
    [1.5, -2, 1.3],
  ])("from %s by %s tenths gives %s", (from, delta, to) => expect(stepPlaybackSpeed(from, delta)).toBe(to));
});

describe("preferred microphones", () => {
  const device = (uid: string, name: string, transport = "usb", inputChannels = 1): InputDevice => ({
    uid,
    name,
    transport,
    inputChannels,
    isDefaultInput: false,
  });
  const names = { old: { name: "Desk Mic", transport: "usb" } };

  it("follows a device that returns under a new uid, unless two such devices are present", () => {
    const one = reconcilePreferredInputs(["old"], names, [device("new", "Desk Mic")]);
    expect(one).toEqual({
      uids: ["new"],
      names: { new: { name: "Desk Mic", transport: "usb" } },
      rebound: [{ from: "old", to: "new", name: "Desk Mic" }],
      changed: true,
    });
    const two = reconcilePreferredInputs(["old"], names, [device("a", "Desk Mic"), device("b", "Desk Mic")]);
    expect(two).toMatchObject({ uids: ["old"], rebound: [], changed: false });
    const outputOnly = reconcilePreferredInputs(["old"], names, [device("c", "Desk Mic", "usb", 0)]);
    expect(outputOnly.rebound).toEqual([]);
  });

  it("shows absent entries by their remembered name and edits the list by position", () => {
    expect(preferredInputRows(["old", "gone"], [], names)).toEqual([
      { index: 0, uid: "old", name: "Desk Mic", transport: "usb", connected: false, isDefaultInput: false },
      { index: 1, uid: "gone", name: "Unavailable microphone", transport: "", connected: false, isDefaultInput: false },
    ]);
    expect(movePreferredInput(["a", "b", "c"], 0, 2)).toEqual(["b", "c", "a"]);
    expect(movePreferredInput(["a", "b"], 0, 5)).toEqual(["a", "b"]);
    expect(removePreferredInput(["a", "b"], 1)).toEqual(["a"]);
    expect(addPreferredInput(["a"], "a")).toEqual(["a"]);
  });
});
