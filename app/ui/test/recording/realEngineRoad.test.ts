// The road of one meeting once more, with the real engine instead of scripted children:
// its simulated sound system holds a call application that takes the microphone and
// lets it go again, a microphone that hears a tone and speakers the call plays into.
// CTest names the built engine in TOLVEK_ENGINE and the writer of its small generated
// models in TOLVEK_ROAD_MODELS; without them this file is skipped.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { statSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { escapeMarkdown } from "../../src/exports/Markdown";
import { rows } from "../library/support/rows";
import { until } from "../support/engineHost";
import { listing, promptPage, recordArguments, startMainWindow, stopMainWindow, text, useRealEngine, type MainWindow } from "./support/mainWindow";

const engineProgram = process.env.TOLVEK_ENGINE;
const modelWriter = process.env.TOLVEK_ROAD_MODELS;

/** Seconds after the watch child starts at which the call lets go of the microphone. */
const CALL_ENDS_S = 15;

const soundSystem = (callerPid: number) => ({
  devices: [
    {
      uid: "usb-mic",
      name: "USB Mic",
      transport: "usb",
      input: { rate: 48000, channels: 1 },
      signal: { type: "sine", frequency: 440, amplitude: 0.3 },
      mute: { settable: true, muted: false },
    },
    { uid: "speakers", name: "Speakers", transport: "built-in", output: { rate: 48000, channels: 2 } },
  ],
  defaultInput: "usb-mic",
  defaultOutput: "speakers",
  // The call's process is a real one (its identity comes from the process table and its
  // desktop entry), vouched for by the sound server.
  processes: [
    {
      pid: callerPid,
      peerPid: true,
      executable: "sleep",
      runningOutput: true,
      outputDevices: ["speakers"],
      signal: { type: "sine", frequency: 220, amplitude: 0.3 },
    },
  ],
  events: [
    { at: 0.5, type: "runningInput", pid: callerPid, value: true },
    { at: CALL_ENDS_S, type: "runningInput", pid: callerPid, value: false },
  ],
});

let window: MainWindow | null = null;
let caller: ChildProcess | null = null;
afterEach(async () => {
  await stopMainWindow(window);
  window = null;
  caller?.kill("SIGKILL");
  caller = null;
});

const meeting = (w: MainWindow, id: number) =>
  rows(w.library.raw, "SELECT title, folder, status, error, duration_s, audio_bytes, trigger_app, model_id_asr, model_id_diar FROM meetings WHERE id = ?", id)[0] as Record<string, any>;

describe.skipIf(!engineProgram || !modelWriter)("the road of one meeting with the real engine", () => {
  it("records a call from its microphone use to its processed transcript", { timeout: 180_000 }, async () => {
    caller = spawn("sleep", ["600"], { stdio: "ignore" });
    const callerPid = caller.pid!;
    window = await startMainWindow(
      {},
      { minDurationS: 3, stopGraceS: 1 },
      ({ host }) => {
        const root = useRealEngine(host, engineProgram!, soundSystem(callerPid), {
          "us.zoom.Zoom.desktop": "[Desktop Entry]\nType=Application\nName=Zoom\nExec=sleep 600\n",
        });
        execFileSync(modelWriter!, [join(root, "models")]);
      },
      "real",
    );
    const w = window;
    const prompt = await promptPage(w.library.host);

    await until(() => w.runtime.snapshot().phase === "recording", "recording", 60_000);
    const id = w.runtime.snapshot().meetingId as number;
    const folder = join(w.documents, meeting(w, id).folder);
    expect(w.engine.runs("record")).toEqual([recordArguments(w, id, folder)]);
    expect(meeting(w, id)).toMatchObject({ status: "recording", trigger_app: "us.zoom.Zoom" });
    expect(meeting(w, id).title).toMatch(/^Zoom \d{4}$/);
    await until(() => prompt.opened.length > 0, "prompt request");
    expect(prompt.opened[0]).toEqual({ meetingId: id, prefill: meeting(w, id).title, consentReminder: true });
    await prompt.chooseTitle(id, "Weekly sync");
    await until(() => meeting(w, id).title === "Weekly sync", "title stored");
    expect(w.runtime.snapshot().input).toMatchObject({ uid: "usb-mic", name: "USB Mic" });

    // The call ends by itself; the grace period passes, the recording stops and is processed.
    await until(() => meeting(w, id).status !== "recording" && meeting(w, id).status !== "processing", "processed", 120_000);
    const done = meeting(w, id);
    expect(done).toMatchObject({ status: "ready", error: null, title: "Weekly sync", trigger_app: "us.zoom.Zoom" });
    const finalFolder = join(w.documents, done.folder);
    const note = `${done.folder}.md`;
    await until(() => listing(finalFolder).includes(note), "exports");
    expect(listing(finalFolder)).toEqual([note, "debug.json", "debug.log", "mic.flac", "system.flac", "transcript.json"].sort());
    expect(w.engine.runs("process")).toEqual([["process", finalFolder]]);
    expect(done.duration_s).toBeGreaterThan(3);
    expect(done.audio_bytes).toBe(statSync(join(finalFolder, "mic.flac")).size + statSync(join(finalFolder, "system.flac")).size);
    expect(listing(join(w.library.host.bases.appData, "recording-scratch", String(id)))).toEqual([]);
    expect(done).toMatchObject({ model_id_asr: "Drevani/parakeet-tdt-0.6b-v3-coreml", model_id_diar: "Drevani/speaker-diarization-coreml/offline" });
    const transcript = JSON.parse(text(join(finalFolder, "transcript.json")));
    expect(transcript.meeting).toMatchObject({ id, title: "Weekly sync", trigger_app: "us.zoom.Zoom" });
    // The generated models hear words in both tones: the microphone's and the call's.
    const stored = rows<{ id: number; track: string; text: string }>(w.library.raw, "SELECT id, track, text FROM segments WHERE meeting_id = ? ORDER BY start, id", id);
    expect(new Set(stored.map((row) => row.track))).toEqual(new Set(["mic", "system"]));
    expect(transcript.turns.map((turn: { id: number }) => turn.id)).toEqual(stored.map((row) => row.id));
    // The note escapes markup characters, which the generated vocabulary has (tokens like "<x164>").
    for (const row of stored) expect(text(join(finalFolder, note))).toContain(escapeMarkdown(row.text.split(" ")[0]));
    const log = text(join(finalFolder, "debug.log"));
    for (const line of ["meeting_row_created", "recorder_started", "mic_inactive", "processing_done"]) expect(log).toContain(` ${line}\n`);
    expect(JSON.parse(text(join(finalFolder, "debug.json")))).toMatchObject({ status: "ready", error: null });
    expect(w.errors).toEqual([]);
  });
});
