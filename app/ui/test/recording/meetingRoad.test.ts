// One meeting's road through the main window's runtime, with the library on a real file
// and the engine playing scripted children: automatic start, prompt, recording, grace
// stop, processing, stored rows, note and status; and the roads that end early.
import { runtimeChangeKey } from "../../src/main/LibraryLists";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { rows } from "../library/support/rows";
import { advance, settle, until, type Step } from "../support/engineHost";
import {
  listing,
  promptPage,
  quietEngine,
  recordArguments,
  recorder,
  started,
  startMainWindow,
  stopMainWindow,
  stoppedEvent,
  text,
  tracks,
  type MainWindow,
} from "./support/mainWindow";

process.env.TZ = "UTC";

let window: MainWindow | null = null;
afterEach(async () => {
  await stopMainWindow(window);
  window = null;
});

const unit = (i: number) => Array.from({ length: 256 }, (_, k) => (k === i ? 1 : 0));
const words = (text: string, start: number) => text.split(" ").map((w, i) => ({ w, s: start + i, e: start + i + 0.8 }));

const processing: Step[] = [
  { out: { event: "progress", stage: "resample", fraction: 0.5 } },
  { out: { event: "progress", stage: "asr_mic", fraction: 0.2 } },
  { out: { event: "progress", stage: "asr_mic", fraction: 0.9 } },
  { out: { event: "segment", track: "mic", start: 1, end: 4, text: "hello there everyone", words: words("hello there everyone", 1), channel: true, mic_rms_dbfs: -22 } },
  { out: { event: "segment", track: "system", start: 10, end: 14, text: "good morning to you", words: words("good morning to you", 10), diar_label: "SPEAKER_0", embedding: unit(3) } },
  {
    out: {
      event: "done",
      segments: 2,
      model_id_asr: "Drevani/parakeet-tdt-0.6b-v3-coreml",
      model_id_diar: "Drevani/speaker-diarization-coreml/offline",
      model_id_embedding: "emb-1",
      duration_s: 300,
      orphan_words: 0,
      unembedded_segments: 0,
      absorbed_labels: 0,
      skipped_tracks: [],
    },
  },
];

const meeting = (w: MainWindow, id: number) =>
  rows(w.library.raw, "SELECT id, title, folder, status, error, duration_s, audio_bytes, input_name, trigger_app FROM meetings WHERE id = ?", id)[0] as Record<string, any>;

describe("the road of one meeting", () => {
  it("records a call from the moment the application takes the microphone to its stored transcript", async () => {
    window = await startMainWindow((engine) => ({
      ...quietEngine([
        { waitFile: engine.gate("call").path },
        { out: { event: "mic_active", bundle_id: "us.zoom.Zoom", app_name: "Zoom", pid: 4242 } },
        { waitFile: engine.gate("leave").path },
        { out: { event: "mic_inactive", bundle_id: "us.zoom.Zoom", pid: 4242 } },
        { waitLine: "never" },
      ]),
      record: recorder(300),
      process: processing,
    }));
    const w = window;
    const prompt = await promptPage(w.library.host);
    w.engine.gate("call").open();
    await until(() => w.runtime.snapshot().phase === "recording", "recording");
    const id = w.runtime.snapshot().meetingId as number;
    const [record] = w.engine.runs("record");
    const folder = join(w.documents, meeting(w, id).folder);
    expect(record).toEqual(recordArguments(w, id, folder));
    expect(meeting(w, id)).toMatchObject({ title: "Zoom 0930", status: "recording", trigger_app: "us.zoom.Zoom" });
    await until(() => prompt.opened.length > 0, "prompt request");
    expect(prompt.opened[0]).toEqual({ meetingId: id, prefill: "Zoom 0930", consentReminder: true });
    await prompt.chooseTitle(id, "Weekly sync");
    await until(() => meeting(w, id).title === "Weekly sync", "title stored");
    expect(meeting(w, id).input_name).toBe("USB Mic");

    w.engine.gate("leave").open();
    await until(() => w.runtime.snapshot().graceRemainingS === 8, "grace period");
    await advance(8_000, 500);
    await until(() => meeting(w, id).status === "ready" && listing(join(w.documents, meeting(w, id).folder)).length === 6, "ready", 30_000);

    const done = meeting(w, id);
    expect(done).toMatchObject({ title: "Weekly sync", error: null, duration_s: 300, audio_bytes: 4096 + 8192 });
    expect(done.folder).toBe("2025-03-04 - Weekly sync");
    const finalFolder = join(w.documents, done.folder);
    expect(existsSync(folder)).toBe(false);
    expect(listing(finalFolder)).toEqual(["2025-03-04 - Weekly sync.md", "debug.json", "debug.log", "mic.flac", "system.flac", "transcript.json"]);
    expect(w.engine.runs("process")).toEqual([["process", finalFolder]]);
    expect(rows(w.library.raw, "SELECT track, text, diar_label FROM segments WHERE meeting_id = ? ORDER BY start", id)).toEqual([
      { track: "mic", text: "hello there everyone", diar_label: null },
      { track: "system", text: "good morning to you", diar_label: "SPEAKER_0" },
    ]);
    expect(text(join(finalFolder, "2025-03-04 - Weekly sync.md"))).toContain("good morning to you");
    const log = text(join(finalFolder, "debug.log"));
    for (const line of ["meeting_row_created", "recorder_started", "mic_inactive", "processing_stage:resample", "processing_done"]) {
      expect(log).toContain(` ${line}\n`);
    }
    expect(log.match(/processing_stage:asr_mic/g)).toHaveLength(1);
    expect(JSON.parse(text(join(finalFolder, "debug.json")))).toMatchObject({ status: "ready", error: null, trigger: { app_bundle_id: "us.zoom.Zoom" } });
    expect(w.runtime.snapshot()).toMatchObject({ phase: "idle", tray: "idle", processing: [] });
    expect(w.errors).toEqual([]);
  });
});

describe("roads that end early", () => {
  it("blocks a start when system audio is denied: no recorder, no prompt, no meeting left", async () => {
    const denied: Step = { out: { event: "permissions", microphone: "granted", system_audio: "denied" } };
    window = await startMainWindow({ ...quietEngine(), permissions: [denied], record: recorder(300) });
    const w = window;
    const prompt = await promptPage(w.library.host);
    await w.runtime.userStart();
    await until(() => w.errors.length > 0 && w.runtime.snapshot().phase === "idle", "blocked start");
    expect(w.errors).toEqual(["Recording blocked: system audio permission is denied."]);
    expect(w.engine.runs("record")).toEqual([]);
    expect(prompt.opened).toEqual([]);
    expect(rows(w.library.raw, "SELECT id FROM meetings")).toEqual([]);
    expect(listing(w.documents)).toEqual([]);
    expect(w.library.host.windows.get("main")?.visible).toBe(true);
  });

  it("discards a recording the user stops after 90 s, keeps its debug files and shows the notice for 5 s", async () => {
    window = await startMainWindow({ ...quietEngine(), record: recorder(90) });
    const w = window;
    await w.runtime.userStart();
    await until(() => w.runtime.snapshot().phase === "recording", "recording");
    const id = w.runtime.snapshot().meetingId as number;
    const folder = join(w.documents, meeting(w, id).folder);
    // What the lists hear: a change of their key once the audio is gone, so the audio on disk
    // adds up anew (a broadcast with the same key reads nothing again).
    const audioGone = () => rows(w.library.raw, "SELECT audio_deleted_at FROM meetings WHERE id = ?", id)[0]?.audio_deleted_at != null;
    let keyBefore = "";
    let toldAfterAudioGone = false;
    w.runtime.subscribe((snapshot) => {
      if (!audioGone()) keyBefore = runtimeChangeKey(snapshot);
      else toldAfterAudioGone ||= runtimeChangeKey(snapshot) !== keyBefore;
    });
    await advance(90_000, 1_000);
    await w.runtime.userStop();
    await until(() => meeting(w, id).status === "discarded" && listing(folder).length === 2, "discarded", 20_000);
    await until(() => toldAfterAudioGone, "the lists told once the audio is gone", 20_000);
    expect(listing(folder)).toEqual(["debug.json", "debug.log"]);
    expect(JSON.parse(text(join(folder, "debug.json")))).toMatchObject({ status: "discarded", input_device: { uid: "usb-mic", name: "USB Mic" } });
    expect(text(join(folder, "debug.log"))).toContain(" stop_decision\n");
    expect(w.runtime.snapshot().discardNotice).toEqual({ minDurationS: 120, until: expect.any(String) });
    expect(rows(w.library.raw, "SELECT audio_bytes, audio_deleted_at IS NOT NULL AS deleted FROM meetings WHERE id = ?", id)).toEqual([
      { audio_bytes: 0, deleted: 1 },
    ]);
    await advance(5_000, 1_000);
    expect(w.runtime.snapshot().discardNotice).toBeNull();
    expect(w.engine.runs("process")).toEqual([]);
  });

  it("ends a recorder cancelled while starting in order, and only then deletes the meeting's files", async () => {
    const attaching: Step[] = [
      { onSignal: [...tracks(), stoppedEvent(3)] },
      { out: { event: "mic_attaching", device: "USB Mic", uid: "usb-mic" } },
      { waitLine: "never" },
    ];
    window = await startMainWindow({ ...quietEngine(), record: attaching });
    const w = window;
    await w.runtime.userStart();
    await until(() => w.engine.runs("record").length === 1 && w.runtime.currentSession?.handle !== undefined, "recorder spawned");
    const id = w.runtime.snapshot().meetingId as number;
    const folder = join(w.documents, meeting(w, id).folder);
    await until(() => w.runtime.currentSession?.micAttaching !== undefined, "attaching");
    await advance(900, 300);
    expect(w.runtime.snapshot().micAttaching).toBeUndefined();
    await advance(100, 100);
    expect(w.runtime.snapshot().micAttaching).toBe("USB Mic");
    await w.runtime.userStop();
    const audioDeleted = () => rows(w.library.raw, "SELECT audio_deleted_at FROM meetings WHERE id = ?", id)[0]?.audio_deleted_at !== null;
    await until(() => w.runtime.snapshot().phase === "idle" && audioDeleted(), "cancelled", 20_000);
    expect(listing(folder)).toEqual(["debug.json", "debug.log"]);
    expect(w.engine.ends.filter((end) => end.command === "record")).toEqual([{ command: "record", code: 0, signal: null }]);
    expect(rows(w.library.raw, "SELECT duration_s, audio_deleted_at IS NOT NULL AS deleted FROM meetings WHERE id = ?", id)).toEqual([
      { duration_s: 0, deleted: 1 },
    ]);
  });

  it("kills a cancelled recorder that ignores the interrupt only after the grace time", async () => {
    const stubborn: Step[] = [{ onSignal: "ignore" }, { out: { event: "mic_attaching", device: "USB Mic", uid: "usb-mic" } }, { waitLine: "never" }];
    window = await startMainWindow({ ...quietEngine(), record: stubborn });
    const w = window;
    await w.runtime.userStart();
    await until(() => w.runtime.currentSession?.micAttaching !== undefined, "recorder running");
    const child = w.runtime.currentSession!.handle!;
    const killed: number[] = [];
    const kill = child.kill.bind(child);
    child.kill = () => (killed.push(Date.now()), kill());
    const interruptedAt = Date.now();
    await w.runtime.userStop();
    await advance(4_500, 500);
    expect(killed).toEqual([]);
    await advance(1_000, 500);
    await until(() => w.runtime.snapshot().phase === "idle", "idle after the kill", 30_000);
    expect(killed).toHaveLength(1);
    expect(killed[0] - interruptedAt).toBeGreaterThanOrEqual(5_000);
  });

  it("says a recorder that crashed stopped unexpectedly, not that its child is gone, and keeps its audio", async () => {
    const crashing: Step[] = [started(), { out: { event: "level", mic_dbfs: -20, system_dbfs: -30 } }, ...tracks(), { err: "Segmentation fault\n" }, { exit: 139 }];
    window = await startMainWindow({ ...quietEngine(), record: crashing });
    const w = window;
    await w.runtime.userStart();
    await until(() => w.engine.runs("record").length === 1, "recorder spawned");
    const id = w.runtime.snapshot().meetingId as number;
    await until(() => meeting(w, id).status === "error" && w.runtime.snapshot().phase === "idle", "the crash handled", 30_000);
    await settle();
    expect(meeting(w, id).error).toBe("The recorder stopped unexpectedly.");
    expect(w.errors).toEqual(["The recorder stopped unexpectedly; the audio so far is kept."]);
    expect(listing(join(w.documents, meeting(w, id).folder))).toEqual(expect.arrayContaining(["mic.flac", "system.flac"]));
  });

  it("counts header-only tracks (no frames written) as no audio", async () => {
    const silent = stoppedEvent(600, { mic_frames_written: 0, system_frames_written: 0, mic_bytes: 4096, system_bytes: 4096 });
    window = await startMainWindow({ ...quietEngine(), record: recorder(600, silent) });
    const w = window;
    await w.runtime.userStart();
    await until(() => w.runtime.snapshot().phase === "recording", "recording");
    const id = w.runtime.snapshot().meetingId as number;
    await w.runtime.userStop();
    await until(() => meeting(w, id).status === "error", "error", 30_000);
    expect(meeting(w, id).error).toBe("Recording produced no audio (mic 4096 bytes, system 4096 bytes)");
    await settle();
    expect(w.engine.runs("process")).toEqual([]);
  });
});
