// What of the debug log and the settings may leave the machine with a problem report.
import { describe, expect, it } from "vitest";
import { redactDebugLog } from "../../src/diagnostics/DebugLogRedaction";
import { SETTINGS_NOT_PREPARED, settingsDiagnostics } from "../../src/diagnostics/SettingsDiagnostics";
import { checkedCpuName, checkedOsVersion } from "../../src/diagnostics/SystemMetadata";
import { defaultSettings, type Settings } from "../../src/settings/Settings";

const T = "2025-03-04T09:30:00.123Z";

describe("debug log redaction", () => {
  // line -> kept text (null: dropped), and whether it counts as omitted
  const cases: Array<[string, string | null, boolean]> = [
    [`${T} meeting_row_created`, `${T} meeting_row_created`, false],
    [`${T} recorder_started`, `${T} recorder_started`, false],
    [`${T} mic_inactive`, `${T} mic_inactive`, false],
    [`${T} stop_decision`, `${T} stop_decision`, false],
    [`${T} processing_done`, `${T} processing_done`, false],
    [`${T} recorder:close_tail_missing timeout_ms=5000`, `${T} recorder:close_tail_missing timeout_ms=5000`, false],
    [`${T} recorder:close_tail_missing timeout_ms=6000`, null, true],
    [`${T} processing_stage:diarize /home/ada/Documents/Tolvek`, `${T} processing_stage`, true],
    [`${T} processing_stage:`, null, true],
    [`${T} processing_closed code=1 signal=null`, `${T} processing_closed [details omitted]`, true],
    [`${T} processing_closed code=null signal=9`, `${T} processing_closed [details omitted]`, true],
    [`${T} processing_closed code=1 signal=9 extra`, null, true],
    [`${T} processing_error: cannot open /home/ada/secret.flac`, `${T} processing_error [details omitted]`, true],
    [`${T} processing_warning:Ada Lovelace spoke`, `${T} processing_warning [details omitted]`, true],
    [`${T} debug_capture_error:EACCES /tmp/x`, `${T} debug_capture_error [details omitted]`, true],
    [`${T} voiceprint_backfill_error:speaker Bob`, `${T} voiceprint_backfill_error [details omitted]`, true],
    // Anything else, however harmless it looks, stays behind.
    [`${T} meeting_row_created extra`, null, true],
    [`${T} title=Quarterly plan with Ada`, null, true],
    [`${T}  processing_done`, null, true],
    ["2025-03-04T09:30:00Z processing_done", null, true],
    ["2025-03-04T09:30:00.12Z processing_done", null, true],
    ["2025-03-04T09:30:00.123+00:00 processing_done", null, true],
    ["2025-02-30T09:30:00.123Z processing_done", null, true],
    ["2025-03-04T24:00:00.000Z processing_done", null, true],
    ["processing_done", null, true],
    ["", null, true],
  ];

  it.each(cases)("%j", (line, kept, omitted) => {
    // Not the last line, so an empty one is counted.
    const out = redactDebugLog(`${line}\n${T} recorder_started`);
    expect(out).toBe(`${kept === null ? "" : `${kept}\n`}${T} recorder_started\n# omitted_lines=${omitted ? 1 : 0}\n`);
  });

  it("skips empty lines uncounted only when the log ends with a newline", () => {
    expect(redactDebugLog(`${T} recorder_started\n\n${T} mic_inactive\n`)).toBe(
      `${T} recorder_started\n${T} mic_inactive\n# omitted_lines=0\n`,
    );
    expect(redactDebugLog(`${T} recorder_started\n\n${T} mic_inactive`)).toBe(
      `${T} recorder_started\n${T} mic_inactive\n# omitted_lines=1\n`,
    );
  });

  it("says so when there is no log", () => {
    expect(redactDebugLog(null)).toBe("No recording debug log was available.\n# omitted_lines=0\n");
    expect(redactDebugLog("")).toBe("# omitted_lines=0\n");
  });

  it("lets no path, name or free text through", () => {
    const secrets = ["/home/ada", "Ada", "secret.flac", "Quarterly", "EACCES", "diarize", "code=1", "signal=9"];
    const log = cases.map(([line]) => line).join("\n");
    const out = redactDebugLog(`${log}\n${T} processing_error:${secrets.join(" ")}\n`);
    for (const secret of secrets) expect(out).not.toContain(secret);
    for (const line of out.trimEnd().split("\n").slice(0, -1)) {
      expect(line).toMatch(/^\S+ (meeting_row_created|recorder_started|mic_inactive|stop_decision|processing_done|recorder:close_tail_missing timeout_ms=5000|processing_stage|processing_closed \[details omitted\]|(processing_error|processing_warning|debug_capture_error|voiceprint_backfill_error) \[details omitted\])$/);
    }
  });
});

describe("settings summary", () => {
  const personal: Partial<Settings> = {
    exportDirectory: "/home/ada/Meetings",
    excludedBundleIds: ["com.example.secret"],
    preferredInputUids: ["usb-ada-mic"],
    preferredInputNames: { "usb-ada-mic": { name: "Ada's Microphone", transport: "usb" } },
  };

  it("lists the checked choices in order and omits everything personal", () => {
    const text = settingsDiagnostics({ ...defaultSettings, ...personal, playbackSkipBackS: 15, retentionDays: null });
    expect(text.endsWith("}\n")).toBe(true);
    const summary = JSON.parse(text);
    expect(Object.keys(summary)).toEqual([
      "theme", "timeFormat", "dockMode", "launchAtLogin", "autoRecord", "autoCheckUpdates", "autoSwitchPreferredInput",
      "defaultExcludesVersion", "minDurationS", "stopGraceS", "retentionDays", "debugCapture", "interactionLog",
      "speakerMatchAutoEnabled", "speakerMatchAuto", "speakerMatchReview", "speakerMatchMinMeetings",
      "speakerMatchMinVoiceprints", "playbackMicGate", "playbackSkipBackS", "playbackSkipForwardS", "widgetExpanded",
      "onboardingCompleted", "onboardingStep", "exportDirectory", "excludedBundleIds", "preferredInputUids",
      "preferredInputNames", "outputRouteAnswers", "shortcutBindings", "seenBundleIds", "defaultExcludesRemoved",
      "widgetPosition", "mainWindowFrame",
    ]);
    expect(summary.playbackSkipBackS).toBe(15);
    expect(summary.retentionDays).toBeNull();
    expect(summary.exportDirectory).toBe("[omitted]");
    expect(summary.mainWindowFrame).toBe("[omitted]");
    for (const secret of ["/home/ada", "com.example.secret", "usb-ada-mic", "Ada's"]) expect(text).not.toContain(secret);
    expect(text).toBe(`${JSON.stringify(summary, null, 2)}\n`);
  });

  it.each<[string, Partial<Settings>]>([
    ["a skip of 20 seconds", { playbackSkipForwardS: 20 as Settings["playbackSkipForwardS"] }],
    ["an unknown theme", { theme: "sepia" as Settings["theme"] }],
    ["an infinite duration", { minDurationS: Infinity }],
    ["a text where a switch belongs", { autoRecord: "yes" as unknown as boolean }],
    ["an unknown onboarding step", { onboardingStep: "intro" as Settings["onboardingStep"] }],
  ])("refuses %s", (_, patch) => {
    expect(() => settingsDiagnostics({ ...defaultSettings, ...patch })).toThrow(SETTINGS_NOT_PREPARED);
  });
});

describe("system metadata checks", () => {
  it.each<[string | null, string | null]>([
    ["12", "12"],
    [" 24.04\n", "24.04"],
    ["12.5.1", "12.5.1"],
    ["bookworm", null],
    ["12.", null],
    ["", null],
    [null, null],
  ])("OS version %j -> %j", (given, kept) => expect(checkedOsVersion(given)).toBe(kept));

  it.each<[string | null, string | null]>([
    ["AMD Ryzen 7 5800X 8-Core Processor", "AMD Ryzen 7 5800X 8-Core Processor"],
    ["Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz", "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz"],
    ["  Intel(R)   Xeon(R)\tCPU  ", "Intel(R) Xeon(R) CPU"],
    ["Apple M2 Pro", "Apple M2 Pro"],
    ["<script>", null],
    ["x".repeat(97), null],
    ["", null],
    [null, null],
  ])("CPU name %j -> %j", (given, kept) => expect(checkedCpuName(given)).toBe(kept));
});
