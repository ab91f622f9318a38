// What the main window asks of an idle runtime (retries, deletions, the update lock) and
// how automatic recording copes with a watch child that keeps ending.
import { existsSync, mkdirSync, readdirSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { addMeeting, rows } from "../library/support/rows";
import { advance, settle, until, type Step } from "../support/engineHost";
import { quietEngine, startMainWindow, stopMainWindow, type MainWindow } from "./support/mainWindow";

let window: MainWindow | null = null;
afterEach(async () => {
  await stopMainWindow(window);
  window = null;
});

const failure = (run: () => Promise<unknown>) => run().then(() => "", (error: Error) => error.message);

/** Ready meetings whose two tracks are on disk; answers their ids in order. */
function readyMeetings(names: string[]) {
  const ids: number[] = [];
  const prepare = ({ raw }: MainWindow["library"], documents: string) => {
    for (const name of names) {
      const folder = `2025-03-01 - ${name}`;
      mkdirSync(join(documents, folder), { recursive: true });
      for (const track of ["mic.flac", "system.flac"]) writeFileSync(join(documents, folder, track), Buffer.alloc(1000, 1));
      ids.push(addMeeting(raw, { folder, title: name, duration_s: 60 }));
    }
  };
  return { ids, prepare };
}

const status = (w: MainWindow, id: number) =>
  rows(w.library.raw, "SELECT status, expected_speakers FROM meetings WHERE id = ?", id)[0] as { status: string; expected_speakers: number | null } | undefined;

describe("operations of an idle runtime", () => {
  it("retries a transcription only with a whole speaker count from 1 to 12", async () => {
    const { ids, prepare } = readyMeetings(["Call"]);
    window = await startMainWindow({ ...quietEngine(), process: [{ waitLine: "never" }] }, {}, prepare);
    const w = window;
    const [id] = ids;
    for (const count of [13, 0, 2.5]) {
      expect(await failure(() => w.runtime.retryTranscription(id, count))).toBe("Expected speakers must be a whole number from 1 to 12.");
    }
    expect(status(w, id)).toEqual({ status: "ready", expected_speakers: null });
    expect(w.engine.runs("process")).toEqual([]);

    await w.runtime.retryTranscription(id, 3);
    await until(() => w.engine.runs("process").length === 1, "processing");
    expect(w.engine.runs("process")).toEqual([["process", join(w.documents, "2025-03-01 - Call"), "--expected-speakers", "3"]]);
    expect(status(w, id)).toEqual({ status: "processing", expected_speakers: 3 });
    expect(await failure(() => w.runtime.retryTranscription(id))).toBe("This meeting is already processing.");
  });

  it("deletes a queued meeting from the queue, refuses the running one, and keeps updates out meanwhile", async () => {
    const { ids, prepare } = readyMeetings(["First", "Second"]);
    window = await startMainWindow({ ...quietEngine(), process: [{ waitLine: "never" }] }, {}, prepare);
    const w = window;
    const [first, second] = ids;
    await w.runtime.retryTranscription(first);
    await w.runtime.retryTranscription(second);
    await until(() => w.engine.runs("process").length === 1, "first processing");
    expect(w.runtime.snapshot()).toMatchObject({ processing: [first, second], queued: [second] });
    expect(w.runtime.tryAcquireUpdateInstall()).toBeUndefined();

    expect(await failure(() => w.runtime.deleteMeeting(first))).toBe("This meeting cannot be deleted while it is active or processing.");
    await w.runtime.deleteMeeting(second);
    expect(status(w, second)).toBeUndefined();
    expect(existsSync(join(w.documents, "2025-03-01 - Second"))).toBe(false);
    expect(w.runtime.snapshot()).toMatchObject({ processing: [first], queued: [] });
    expect(await failure(() => w.runtime.deleteMeeting(second))).toBe("The meeting no longer exists.");
  });

  it("deletes a meeting whose folder is a link by removing the link, never what it points at", async () => {
    const names = ["Outside", "Inside"];
    const ids: number[] = [];
    let targets: string[] = [];
    window = await startMainWindow({ ...quietEngine() }, {}, ({ raw }, documents) => {
      // One link to a folder outside the meetings root, one to another meeting's folder in it.
      const outside = join(documents, "..", "elsewhere");
      const inside = join(documents, "2025-03-01 - Kept");
      targets = [outside, inside];
      mkdirSync(documents, { recursive: true });
      for (const [i, target] of targets.entries()) {
        mkdirSync(target, { recursive: true });
        writeFileSync(join(target, "mic.flac"), Buffer.alloc(1000, 1));
        writeFileSync(join(target, `2025-03-01 - ${names[i]}.md`), "# note");
        symlinkSync(target, join(documents, `2025-03-01 - ${names[i]}`));
        ids.push(addMeeting(raw, { folder: `2025-03-01 - ${names[i]}`, title: names[i], duration_s: 60 }));
      }
    });
    const w = window;
    for (const [i, id] of ids.entries()) {
      await w.runtime.deleteMeeting(id);
      expect(status(w, id)).toBeUndefined();
      expect(existsSync(join(w.documents, `2025-03-01 - ${names[i]}`))).toBe(false);
      expect(readdirSync(targets[i]).sort()).toEqual([`2025-03-01 - ${names[i]}.md`, "mic.flac"]);
    }
  });

  it("says in words why a meeting whose folder it may not change was not deleted", async () => {
    const { ids, prepare } = readyMeetings(["Call"]);
    window = await startMainWindow({ ...quietEngine() }, {}, prepare);
    const w = window;
    w.library.raw.prepare("UPDATE meetings SET root_directory = '/var/elsewhere' WHERE id = ?").run(ids[0]);
    const message = await failure(() => w.runtime.deleteMeeting(ids[0]));
    expect(message).not.toContain("forbidden path");
    expect(message).toContain("Choose it again in Settings > Export.");
    expect(status(w, ids[0])).toEqual({ status: "ready", expected_speakers: null });
  });

  it("holds the update lock once, refuses retries while it is held, and lets go of it", async () => {
    const { ids, prepare } = readyMeetings(["Call"]);
    window = await startMainWindow({ ...quietEngine(), process: [{ waitLine: "never" }] }, {}, prepare);
    const w = window;
    // Start-up duties may still hold the runtime for a moment.
    let release: (() => void) | undefined;
    await until(() => (release = w.runtime.tryAcquireUpdateInstall()) !== undefined, "the update lock");
    expect(w.runtime.tryAcquireUpdateInstall()).toBeUndefined();
    expect(w.runtime.snapshot().updateInstalling).toBe(true);
    expect(await failure(() => w.runtime.retryTranscription(ids[0]))).toBe("An update is being installed.");
    release!();
    release!();
    expect(w.runtime.snapshot().updateInstalling).toBe(false);
    await w.runtime.retryTranscription(ids[0]);
    await until(() => w.engine.runs("process").length === 1, "processing");
  });
});

describe("the microphone watch", () => {
  it("restarts an ending watch three times after 5 s each, then tells the user to restart", async () => {
    const ends: Step[] = [{ exit: 0 }];
    window = await startMainWindow(quietEngine(ends));
    const w = window;
    for (let attempt = 1; attempt <= 3; attempt++) {
      await until(() => w.errors.length === attempt, `end ${attempt}`);
      expect(w.errors[attempt - 1]).toBe(`Microphone watching stopped; restarting (attempt ${attempt}).`);
      await advance(4_500, 500);
      expect(w.engine.runs("watch")).toHaveLength(attempt);
      await advance(500, 500);
      await until(() => w.engine.runs("watch").length === attempt + 1, `restart ${attempt}`);
    }
    await until(() => w.errors.length === 4, "fourth end");
    expect(w.errors[3]).toBe("Microphone watching stopped. Restart Tolvek to record automatically again.");
    await advance(10_000, 1_000);
    await settle();
    expect(w.engine.runs("watch")).toHaveLength(4);
  });
});
