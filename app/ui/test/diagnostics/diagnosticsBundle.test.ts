// The diagnostics bundle on a real library: the newest meeting's debug log redacted, the
// settings summarised, the system described, and the zip as `unzip` reads it.
import { execFileSync } from "node:child_process";
import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { DIAGNOSTICS_NOT_PREPARED, prepareDiagnostics, zipDiagnostics } from "../../src/diagnostics/DiagnosticsBundle";
import { loadSystemMetadata } from "../../src/diagnostics/SystemMetadata";
import { useLibrary } from "../library/support/library";
import { addMeeting } from "../library/support/rows";

const library = useLibrary();
const T = "2025-03-04T09:30:00.123Z";

/** A meeting whose folder (under the default root) holds `debugLog` when given. */
function meeting(folder: string, startedAt: string, debugLog?: string): string {
  const { host, raw } = library();
  addMeeting(raw, { folder, started_at: startedAt });
  const dir = join(host.bases.document, "Tolvek", folder);
  mkdirSync(dir, { recursive: true });
  if (debugLog !== undefined) writeFileSync(join(dir, "debug.log"), debugLog);
  return dir;
}

describe("diagnostics bundle", () => {
  it("redacts the newest meeting's debug log that exists", async () => {
    meeting("2025-03-01 - Old", "2025-03-01T09:00:00.000Z", `${T} processing_done\n`);
    meeting("2025-03-03 - Newer", "2025-03-03T09:00:00.000Z", `${T} recorder_started\n${T} processing_error: /home/ada/x.flac\n`);
    meeting("2025-03-04 - Newest without log", "2025-03-04T09:00:00.000Z");
    const prepared = await prepareDiagnostics();
    expect(prepared.entries["debug.log"]).toBe(`${T} recorder_started\n${T} processing_error [details omitted]\n# omitted_lines=1\n`);
    expect(Object.keys(JSON.parse(prepared.entries["settings.json"]))[0]).toBe("theme");
    expect(Object.keys(prepared.metadata)).toEqual(["appVersion", "macosVersion", "chip"]);
  });

  it("says there was no log when no meeting has one", async () => {
    meeting("2025-03-04 - Plain", "2025-03-04T09:00:00.000Z");
    expect((await prepareDiagnostics()).entries["debug.log"]).toBe("No recording debug log was available.\n# omitted_lines=0\n");
  });

  it.each<[string, (dir: string) => void]>([
    ["a folder named debug.log", (dir) => mkdirSync(join(dir, "debug.log"))],
    ["a symbolic link", (dir) => {
      writeFileSync(join(dir, "elsewhere.txt"), `${T} processing_done\n`);
      symlinkSync(join(dir, "elsewhere.txt"), join(dir, "debug.log"));
    }],
    ["a log over 1 MiB", (dir) => writeFileSync(join(dir, "debug.log"), "x".repeat(1_048_577))],
  ])("fails on %s", async (_, make) => {
    make(meeting("2025-03-04 - Odd", "2025-03-04T09:00:00.000Z"));
    await expect(prepareDiagnostics()).rejects.toThrow(DIAGNOSTICS_NOT_PREPARED);
  });

  it("skips meetings whose folder is not a plain name", async () => {
    const { raw } = library();
    meeting("2025-03-01 - Good", "2025-03-01T09:00:00.000Z", `${T} mic_inactive\n`);
    for (const folder of ["", ".", "..", "a/b", "a\\b"]) addMeeting(raw, { folder, started_at: "2025-03-05T09:00:00.000Z" });
    expect((await prepareDiagnostics()).entries["debug.log"]).toBe(`${T} mic_inactive\n# omitted_lines=0\n`);
  });

  it("never sends a stored setting outside its set", async () => {
    const { raw } = library();
    raw.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES ('playback_skip_back_s', '20')").run();
    // The store reads it as its default; the summary's own check refuses anything else.
    expect(JSON.parse((await prepareDiagnostics()).entries["settings.json"]).playbackSkipBackS).toBe(5);
  });

  it("zips exactly the two files, read back by unzip", async () => {
    const { host } = library();
    const entries = { "debug.log": `${T} processing_done\n# omitted_lines=0\n`, "settings.json": '{\n  "theme": "dark"\n}\n' };
    const zip = join(host.root, "diagnostics.zip");
    writeFileSync(zip, zipDiagnostics(entries));
    const listing = execFileSync("unzip", ["-l", zip], { encoding: "utf8" });
    const names = listing
      .split("\n")
      .map((line) => /^\s*\d+\s+\S+\s+\S+\s+(\S+)$/.exec(line)?.[1])
      .filter((name) => name !== undefined);
    expect(names).toEqual(["debug.log", "settings.json"]);
    for (const [name, text] of Object.entries(entries)) {
      expect(execFileSync("unzip", ["-p", zip, name], { encoding: "utf8" })).toBe(text);
    }
  });
});

describe("system metadata", () => {
  it("reads the version and the host's OS version and CPU name, each Unavailable when it fails", async () => {
    const { host } = library();
    host.commands.set("host.info", () => ({ os: "Debian GNU/Linux 12", osVersion: "12", kernel: "6.1.0", architecture: "x86_64", cpu: "AMD EPYC 7B13" }));
    expect(await loadSystemMetadata()).toEqual({ appVersion: "0.5.5", macosVersion: "12", chip: "AMD EPYC 7B13" });
    host.commands.set("host.info", () => ({ os: null, osVersion: "bookworm/sid", kernel: null, architecture: null, cpu: null }));
    expect(await loadSystemMetadata()).toEqual({ appVersion: "0.5.5", macosVersion: "Unavailable", chip: "Unavailable" });
    host.commands.set("host.info", () => {
      throw "no host information";
    });
    host.commands.set("app.version", () => {
      throw "no version";
    });
    expect(await loadSystemMetadata()).toEqual({ appVersion: "Unavailable", macosVersion: "Unavailable", chip: "Unavailable" });
  });
});
