// Recovery of interrupted meetings, asking the real engine's `inspect` whether each track
// decodes. A recorder killed mid-recording leaves tracks whose headers never got their
// length: they are read to their last whole block, kept and processed. A track whose
// header promises more than the file holds is a damaged recording: kept, never deleted.
// CTest names the built engine in TOLVEK_ENGINE and the writer of its small generated
// models in TOLVEK_ROAD_MODELS; without them this file is skipped.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { addMeeting, rows } from "../library/support/rows";
import { until } from "../support/engineHost";
import { listing, startMainWindow, stopMainWindow, useRealEngine, type MainWindow } from "../recording/support/mainWindow";

const engineProgram = process.env.TOLVEK_ENGINE;
const modelWriter = process.env.TOLVEK_ROAD_MODELS;

// A microphone hearing a tone, and a call playing another into the speakers.
const soundSystem = {
  devices: [
    { uid: "usb-mic", name: "USB Mic", input: { rate: 48000, channels: 1 }, signal: { type: "sine", frequency: 440, amplitude: 0.3 } },
    { uid: "speakers", name: "Speakers", output: { rate: 48000, channels: 2 } },
  ],
  defaultInput: "usb-mic",
  defaultOutput: "speakers",
  processes: [
    { pid: 4242, executable: "call", runningOutput: true, outputDevices: ["speakers"], signal: { type: "sine", frequency: 220, amplitude: 0.3 } },
  ],
};

/** The tracks a recorder leaves in `folder` when it is killed after writing a few seconds. */
async function killedRecording(folder: string): Promise<void> {
  const scenario = join(temporaryFolder("tolvek-killed-"), "audio.json");
  writeFileSync(scenario, JSON.stringify(soundSystem));
  const recorder = spawn(engineProgram!, ["record", "--out", folder], {
    env: { ...process.env, TOLVEK_AUDIO_BACKEND: "sim", TOLVEK_AUDIO_SIM: scenario },
    stdio: ["pipe", "ignore", "ignore"],
  });
  const size = (name: string) => {
    try {
      return statSync(join(folder, name)).size;
    } catch {
      return 0;
    }
  };
  // Some seconds of audio in both tracks (a tone takes some 16 kB a second): well past the
  // header and the first blocks.
  await until(() => size("mic.flac") > 60_000 && size("system.flac") > 60_000, "the recorder's tracks", 60_000);
  recorder.kill("SIGKILL");
  await new Promise((resolve) => recorder.once("exit", resolve));
}

const made: string[] = [];
function temporaryFolder(prefix: string): string {
  made.push(mkdtempSync(join(tmpdir(), prefix)));
  return made[made.length - 1];
}

let window: MainWindow | null = null;
afterEach(async () => {
  await stopMainWindow(window);
  window = null;
  for (const folder of made.splice(0)) rmSync(folder, { recursive: true, force: true });
});

describe.skipIf(!engineProgram || !modelWriter)("recovering interrupted recordings with the real engine", () => {
  it("keeps and processes a track cut by a crash, and keeps a track that holds less than its header says", { timeout: 180_000 }, async () => {
    const parent = temporaryFolder("tolvek-recovery-");
    const crashed = join(parent, "crashed");
    await killedRecording(crashed);
    // A finished recording cut to half: its header still declares the whole length.
    const damaged = join(parent, "damaged");
    mkdirSync(damaged);
    for (const track of ["mic", "system"]) {
      execFileSync("sox", ["-n", "-r", "48000", "-c", "1", "-b", "16", join(damaged, `${track}.flac`), "synth", "20", "sine", "300", "vol", "0.3"]);
    }
    truncateSync(join(damaged, "system.flac"), Math.floor(statSync(join(damaged, "system.flac")).size / 2));

    const ids: Record<string, number> = {};
    window = await startMainWindow(
      {},
      {},
      ({ raw, host }, documents) => {
        const root = useRealEngine(host, engineProgram!, soundSystem, {});
        execFileSync(modelWriter!, [join(root, "models")]);
        for (const [name, from] of [["Crashed", crashed], ["Damaged", damaged]]) {
          const folder = join(documents, `2025-03-01 - ${name}`);
          mkdirSync(folder, { recursive: true });
          for (const track of ["mic.flac", "system.flac"]) writeFileSync(join(folder, track), readFileSync(join(from, track)));
          ids[name] = addMeeting(raw, { folder: `2025-03-01 - ${name}`, title: name, status: "recording", duration_s: 60 });
        }
      },
      "real",
    );
    const w: MainWindow = window;
    const status = (name: string) =>
      rows(w.library.raw, "SELECT status, error, audio_deleted_at IS NOT NULL AS gone FROM meetings WHERE id = ?", ids[name])[0];
    await until(() => (status("Crashed") as { status: string }).status === "ready", "the crashed meeting processed", 120_000);
    const segments = rows(w.library.raw, "SELECT DISTINCT track FROM segments WHERE meeting_id = ? ORDER BY track", ids.Crashed);
    expect(segments).toEqual([{ track: "mic" }, { track: "system" }]);

    expect(status("Damaged")).toEqual({ status: "error", error: "interrupted", gone: 0 });
    // Recovery names each folder as the library calls the meeting, before it looks inside.
    const folder = (name: string) =>
      join(w.documents, (rows(w.library.raw, "SELECT folder FROM meetings WHERE id = ?", ids[name])[0] as { folder: string }).folder);
    const files = (name: string) => listing(folder(name)).filter((file) => file.endsWith(".flac"));
    expect(files("Damaged")).toEqual(["mic.flac", "system.flac"]);
    expect(files("Crashed")).toEqual(["mic.flac", "system.flac"]);
    expect(w.engine.runs("process")).toEqual([["process", folder("Crashed")]]);
  });
});
