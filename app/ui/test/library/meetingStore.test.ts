// The meeting store's rows: creation, status changes, start-up reads, view reads, the
// edit guard and the one-at-a-time meeting operations.
import { describe, expect, it, vi } from "vitest";
import {
  countUnassignedLabels,
  createMeeting,
  deleteMeetingRows,
  latestEmbeddingModel,
  listMeetingAttendees,
  listVisibleSegments,
  loadMeetingDetail,
  markInterrupted,
  reassignScope,
  setExpectedSpeakers,
  setMeetingRootDirectories,
  setStatus,
  updateReconciledMeeting,
} from "../../src/meetings/MeetingStore";
import { isMeetingOperationRunning, runMeetingOperation } from "../../src/meetings/MeetingOperation";
import { storeProcessed } from "../../src/meetings/ProcessingResults";
import { beginTranscriptEdit, commitTranscriptEdit, segmentUnchanged } from "../../src/meetings/TranscriptEdit";
import { deleteSegments, restoreSegments } from "../../src/meetings/TranscriptEdits";
import { listSpeakerDirectory, mergeSpeakers } from "../../src/speakers/SpeakerDirectory";
import type Database from "../sqlite/Database";
import { useLibrary } from "./support/library";
import { addMeeting, addSegment, addSpeaker, addVoiceprint, meId, rows, T0, unitVector, wordsOf } from "./support/rows";

// The fixtures' folders and summaries carry the local date of a morning in UTC; a zone far
// west of UTC (Etc/GMT+12, Pago Pago) shows the day before. The tests run in one zone that
// agrees, whatever the machine's.
vi.hoisted(() => {
  process.env.TZ = "Europe/Berlin";
});

const library = useLibrary();

describe("controller operations", () => {
  it("creates a recording meeting in its planned folder and refuses bad speaker counts", async () => {
    const { raw } = library();
    const { id, folder } = await createMeeting({
      startedAt: "2025-03-04T09:00:00.000Z",
      prefill: "Planning",
      triggerApp: "us.zoom.Zoom",
      rootDirectory: "/data/it's mine",
      occupiedFolders: ["2025-03-04 - planning"],
    });
    expect(folder).toBe("2025-03-04 - Planning (2)");
    expect(rows(raw, "SELECT title, status, trigger_app, root_directory, created_at FROM meetings WHERE id = ?", id)).toEqual([
      { title: "Planning", status: "recording", trigger_app: "us.zoom.Zoom", root_directory: "/data/it's mine", created_at: "2025-03-04T09:00:00.000Z" },
    ]);
    for (const bad of [0, 13, 2.5]) {
      await expect(setExpectedSpeakers(id, bad)).rejects.toThrow("Expected speakers must be a whole number from 1 to 12.");
    }
    await setExpectedSpeakers(id, 3);
    await setExpectedSpeakers(id, null);
    expect(rows(raw, "SELECT expected_speakers FROM meetings WHERE id = ?", id)).toEqual([{ expected_speakers: null }]);
  });

  it("marks interrupted meetings once and returns them as they were", async () => {
    const { raw } = library();
    expect(await markInterrupted()).toEqual([]);
    const recording = addMeeting(raw, { status: "recording" });
    const processing = addMeeting(raw, { status: "processing" });
    addMeeting(raw, { status: "ready" });
    const found = await markInterrupted();
    expect(found.map((row) => [row.id, row.status])).toEqual([
      [recording, "recording"],
      [processing, "processing"],
    ]);
    expect(rows(raw, "SELECT status, error FROM meetings WHERE id IN (?, ?)", recording, processing)).toEqual([
      { status: "error", error: "interrupted" },
      { status: "error", error: "interrupted" },
    ]);
  });

  it.each([
    [0, 100, false],
    [Number.NaN, 100, false],
    [12, -1, false],
    [12, 0, true],
  ])("reconciling with duration %s and %s bytes changes a row: %s", async (duration, bytes, changed) => {
    const { raw } = library();
    const id = addMeeting(raw, { duration_s: null });
    expect(await updateReconciledMeeting(id, duration, bytes)).toBe(changed);
    expect(await updateReconciledMeeting(id, 30, 5)).toBe(!changed);
  });

  it("deletes a meeting's rows but keeps its confirmed voiceprints, detached", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw);
    const dana = addSpeaker(raw, "Dana");
    const segment = addSegment(raw, meeting, "system", 0, 5, "hello", { speaker_id: dana, assignment: "human_confirmed" });
    addVoiceprint(raw, { vector: unitVector(1), speaker_id: dana, segment_id: segment, meeting_id: meeting });
    addVoiceprint(raw, { vector: unitVector(2), segment_id: segment, meeting_id: meeting, provenance: "unassigned" });
    raw.prepare("INSERT INTO label_candidates VALUES (?, 'SPEAKER_0', 1, ?, 0.8, 'r', 0, 'x')").run(meeting, dana);
    await deleteMeetingRows(meeting);
    expect(rows(raw, "SELECT speaker_id, segment_id, meeting_id FROM embeddings")).toEqual([{ speaker_id: dana, segment_id: null, meeting_id: null }]);
    expect(rows(raw, "SELECT count(*) AS n FROM label_candidates")).toEqual([{ n: 0 }]);
  });
});

describe("view reads", () => {
  it("keeps the pieces of a cut segment together and lists only visible rows", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw);
    const origin = addSegment(raw, meeting, "system", 0, 2, "first piece");
    addSegment(raw, meeting, "mic", 3, 4, "in between");
    addSegment(raw, meeting, "system", 5, 6, "second piece", { split_from: origin });
    addSegment(raw, meeting, "system", 2, 3, "deleted", { deleted_at: T0, split_from: origin });
    addSegment(raw, meeting, "mic", 1, 2.5, "quiet", { deleted_at: T0, suppression_reason: "mic_silence" });
    expect((await listVisibleSegments(meeting)).map((row) => row.text)).toEqual(["first piece", "second piece", "in between"]);
    const detail = await loadMeetingDetail(meeting);
    expect(detail.segments.map((row) => row.text)).toEqual(["first piece", "in between", "second piece"]);
    expect(detail.playbackMicSegments.map((row) => row.text)).toEqual(["quiet", "in between"]);
    expect(detail.speakers.map((speaker) => speaker.display_name)).toEqual(["Me"]);
    await expect(loadMeetingDetail(999)).rejects.toThrow("Meeting no longer exists.");
  });

  it("loads every segment column as stored, raw text and words whether or not they differ", async () => {
    const { raw, db } = library();
    const meeting = addMeeting(raw);
    const words = (text: string) => JSON.stringify(text.split(" ").map((w, i) => ({ w, s: i, e: i + 1 })));
    const cases: Array<Record<string, unknown>> = [
      { text: "as heard", words: words("as heard"), raw_text: "as heard", raw_words: words("as heard") },
      { text: "Ana said", words: words("Ana said"), raw_text: "anna said", raw_words: words("anna said") },
      { text: "same words", words: words("same words"), raw_text: "other text", raw_words: words("same words") },
      { text: "no raw", words: words("no raw"), raw_text: null, raw_words: null },
      { text: null, words: null, raw_text: null, raw_words: null },
      { text: "fixed", words: words("fixed"), raw_text: "fixed", raw_words: words("fixed"), manual_text: "fixed", manual_words: words("fixed") },
    ];
    cases.forEach((fields, index) => addSegment(raw, meeting, "mic", index, index + 0.5, "", fields));
    const stored = await db.select("SELECT * FROM segments WHERE meeting_id = $1 ORDER BY start, id", [meeting]);
    const detail = await loadMeetingDetail(meeting);
    expect(detail.segments.map(({ auto_match_score, auto_match_rule, ...row }) => row)).toEqual(stored);
  });

  it("summarises attendees, unassigned labels and the latest embedding model", async () => {
    const { raw } = library();
    const first = addMeeting(raw, { model_id_embedding: "embed-old", updated_at: "2025-01-01T00:00:00.000Z" });
    const second = addMeeting(raw, { model_id_embedding: "embed-new", updated_at: "2025-02-01T00:00:00.000Z" });
    addMeeting(raw, { model_id_embedding: "", updated_at: "2025-03-01T00:00:00.000Z" });
    const zed = addSpeaker(raw, "Zed");
    const ann = addSpeaker(raw, "Ann");
    addSegment(raw, first, "system", 0, 1, "a", { speaker_id: zed });
    addSegment(raw, first, "system", 1, 2, "b", { speaker_id: ann });
    addSegment(raw, first, "mic", 2, 3, "c");
    addSegment(raw, second, "system", 0, 1, "d", { diar_label: "SPEAKER_1" });
    addSegment(raw, second, "system", 1, 2, "e", { diar_label: "SPEAKER_2" });
    addSegment(raw, second, "system", 2, 3, "f", { diar_label: "SPEAKER_3", deleted_at: T0 });
    expect(await listMeetingAttendees()).toEqual(new Map([[first, ["Me", "Ann", "Zed"]]]));
    expect(await countUnassignedLabels()).toEqual(new Map([[second, 2]]));
    expect(await latestEmbeddingModel()).toBe("embed-new");
    expect(reassignScope({ speaker_id: null, diar_label: "SPEAKER_12" })).toBe("label");
    expect(reassignScope({ speaker_id: null, diar_label: "SPEAKER_x" })).toBe("segment");
  });

  it("reads the start-up summaries from their own tables or a narrow index, never the wide segment rows", async () => {
    const { host, raw } = library();
    const queries: string[] = [];
    const select = host.commands.get("sql.select")!;
    host.commands.set("sql.select", (call) => {
      queries.push(String(call.args.query));
      return select(call);
    });
    await Promise.all([listMeetingAttendees(), countUnassignedLabels(), listSpeakerDirectory()]);
    const segmentScans = queries.flatMap((query) =>
      (raw.prepare(`EXPLAIN QUERY PLAN ${query}`).all() as Array<{ detail: string }>)
        .map((step) => step.detail)
        .filter((detail) => /^SCAN (s|segments)\b/.test(detail)),
    );
    // The meetings list's two read their summaries; only the speakers' directory reads segments.
    expect(segmentScans).toHaveLength(1);
    for (const scan of segmentScans) expect(scan).toMatch(/USING COVERING INDEX idx_segments_people$/);
  });

  it("records roots with bound values only where none is set", async () => {
    const { raw } = library();
    const open = addMeeting(raw);
    const set = addMeeting(raw, { root_directory: "/kept" });
    const root = "/home/o'brien/Notes'; DROP TABLE meetings; --";
    await setMeetingRootDirectories([
      { id: open, root },
      { id: set, root },
    ]);
    expect(rows(raw, "SELECT root_directory FROM meetings ORDER BY id")).toEqual([{ root_directory: root }, { root_directory: "/kept" }]);
  });
});

// The list's answers as the segments themselves give them, read whole.
function attendeesFromSegments(raw: Database): Map<number, string[]> {
  const found = rows<{ meeting_id: number; display_name: string; is_me: number }>(
    raw,
    `SELECT DISTINCT s.meeting_id, sp.display_name, sp.is_me FROM segments AS s JOIN speakers AS sp ON sp.id = s.speaker_id
     WHERE s.deleted_at IS NULL ORDER BY s.meeting_id, sp.is_me DESC, sp.display_name`,
  );
  const attendees = new Map<number, string[]>();
  for (const row of found) {
    attendees.set(row.meeting_id, [...(attendees.get(row.meeting_id) ?? []), row.is_me === 1 ? "Me" : row.display_name]);
  }
  return attendees;
}

function unassignedFromSegments(raw: Database): Map<number, number> {
  const found = rows<{ meeting_id: number; labels: number }>(
    raw,
    `SELECT meeting_id, COUNT(DISTINCT diar_label) AS labels FROM segments
     WHERE track = 'system' AND deleted_at IS NULL AND speaker_id IS NULL AND diar_label IS NOT NULL GROUP BY meeting_id`,
  );
  return new Map(found.map((row) => [row.meeting_id, row.labels]));
}

describe("the meetings list's speakers and unassigned labels", () => {
  interface People {
    raw: Database;
    planning: number;
    review: number;
    unnamed: number;
    crowd: number;
    rerun: number;
    zed: number;
    dana: number;
    otherDana: number;
    segments: Record<string, number>;
  }

  /**
   * Four meetings with speakers (two of the same people), one with only unassigned labels,
   * one without segments.
   * Names that sort differently by SQLite than by a plain string sort, two speakers with one
   * name, a speaker named "Me", deleted segments, labels on the microphone and none at all.
   */
  function people(raw: Database): People {
    const zed = addSpeaker(raw, "Zed");
    const ann = addSpeaker(raw, "ann");
    const dana = addSpeaker(raw, "Dana");
    const otherDana = addSpeaker(raw, "Dana");
    const namedMe = addSpeaker(raw, "Me");
    const smile = addSpeaker(raw, "\u{1F600} Smile");
    const wide = addSpeaker(raw, "\uFF21 Wide");
    const emile = addSpeaker(raw, "Émile");
    const planning = addMeeting(raw);
    const review = addMeeting(raw);
    const unnamed = addMeeting(raw);
    const crowd = addMeeting(raw);
    const rerun = addMeeting(raw);
    addMeeting(raw);
    const segments: Record<string, number> = {};
    const add = (name: string, meeting: number, track: "mic" | "system", fields: Record<string, unknown> = {}) => {
      const at = Object.keys(segments).length;
      segments[name] = addSegment(raw, meeting, track, at, at + 1, name, fields);
    };
    add("me", planning, "mic");
    add("zed", planning, "system", { speaker_id: zed, assignment: "human_confirmed" });
    add("zed again", planning, "system", { speaker_id: zed, assignment: "human_confirmed" });
    add("ann once", planning, "system", { speaker_id: ann, assignment: "auto" });
    add("open 0", planning, "system", { diar_label: "SPEAKER_0" });
    add("open 0 again", planning, "system", { diar_label: "SPEAKER_0" });
    add("open 1", planning, "system", { diar_label: "SPEAKER_1" });
    add("hidden 3", planning, "system", { diar_label: "SPEAKER_3", deleted_at: T0 });
    add("hidden emile", planning, "system", { speaker_id: emile, deleted_at: T0 });
    add("no label", planning, "system", { diar_label: null });
    add("mic label", planning, "mic", { speaker_id: null, diar_label: "SPEAKER_9" });
    add("dana", review, "system", { speaker_id: dana });
    add("other dana", review, "system", { speaker_id: otherDana });
    add("review 2", review, "system", { diar_label: "SPEAKER_2" });
    add("rerun dana", rerun, "system", { speaker_id: dana });
    add("rerun other dana", rerun, "system", { speaker_id: otherDana });
    add("unnamed 0", unnamed, "system", { diar_label: "SPEAKER_0" });
    add("unnamed 1", unnamed, "system", { diar_label: "SPEAKER_1" });
    for (const [index, speaker] of [namedMe, smile, wide, emile, zed, meId(raw)].entries()) {
      add(`crowd ${index}`, crowd, speaker === meId(raw) ? "mic" : "system", { speaker_id: speaker });
    }
    return { raw, planning, review, unnamed, crowd, rerun, zed, dana, otherDana, segments };
  }

  const updatedAt = (raw: Database, meeting: number) =>
    rows<{ updated_at: string }>(raw, "SELECT updated_at FROM meetings WHERE id = ?", meeting)[0].updated_at;

  const run = (raw: Database, sql: string, ...values: unknown[]) => raw.prepare(sql).run(...values);
  const segment = (text: string, start: number, end: number, track: "mic" | "system", label: string | null) => ({
    track,
    start,
    end,
    diar_label: label,
    text,
    words: wordsOf(text, start, end),
    embedding: null,
    mic_rms_dbfs: track === "mic" ? -30 : null,
  });

  const changes: Array<[string, (library: People) => unknown]> = [
    ["as stored", () => undefined],
    [
      "a label given a speaker",
      ({ raw, planning, zed }) =>
        run(raw, "UPDATE segments SET speaker_id = ?, assignment = 'auto' WHERE meeting_id = ? AND diar_label = 'SPEAKER_0'", zed, planning),
    ],
    [
      "a speaker's only segment given to another",
      ({ raw, zed, segments }) => run(raw, "UPDATE segments SET speaker_id = ? WHERE id = ?", zed, segments["ann once"]),
    ],
    [
      "one of two meetings of the same people given another speaker",
      ({ raw, zed, segments }) => run(raw, "UPDATE segments SET speaker_id = ? WHERE id = ?", zed, segments["rerun other dana"]),
    ],
    ["a speaker taken off its segments", ({ raw, zed }) => run(raw, "UPDATE segments SET speaker_id = NULL WHERE speaker_id = ?", zed)],
    [
      "a label renamed",
      ({ raw, planning }) =>
        run(raw, "UPDATE segments SET diar_label = 'SPEAKER_7' WHERE meeting_id = ? AND diar_label = 'SPEAKER_1'", planning),
    ],
    ["a segment moved to the other track and meeting", ({ raw, review, segments }) => {
      run(raw, "UPDATE segments SET track = 'system' WHERE id = ?", segments["mic label"]);
      run(raw, "UPDATE segments SET meeting_id = ? WHERE id = ?", review, segments.zed);
    }],
    ["segments deleted, one restored", async ({ raw, planning, segments }) => {
      const ids = [segments["ann once"], segments["open 1"], segments.zed];
      await deleteSegments(planning, ids, updatedAt(raw, planning));
      await restoreSegments(planning, [segments["open 1"]], updatedAt(raw, planning));
    }],
    [
      "deleted segments restored",
      ({ raw, planning, segments }) => restoreSegments(planning, [segments["hidden emile"], segments["hidden 3"]], updatedAt(raw, planning)),
    ],
    ["a segment deleted again and removed", ({ raw, segments }) => {
      run(raw, "UPDATE segments SET deleted_at = 'later' WHERE id = ?", segments["hidden 3"]);
      run(raw, "DELETE FROM segments WHERE id IN (?, ?)", segments["hidden emile"], segments["no label"]);
    }],
    ["two speakers merged", ({ zed, dana }) => mergeSpeakers(dana, zed)],
    ["a meeting deleted", ({ planning }) => deleteMeetingRows(planning)],
    ["a meeting row deleted, its segments with it", ({ raw, review }) => run(raw, "DELETE FROM meetings WHERE id = ?", review)],
    [
      "a meeting processed again",
      ({ unnamed }) =>
        storeProcessed(unnamed, { modelIdAsr: "asr", modelIdDiar: "diar", modelIdEmbedding: "" }, [
          segment("new words", 40, 42, "system", "SPEAKER_5"),
          segment("mine", 43, 44, "mic", null),
        ]),
    ],
    ["the Me speaker renamed, a speaker row gone", ({ raw, otherDana }) => {
      run(raw, "UPDATE speakers SET display_name = 'Ola' WHERE is_me = 1");
      raw.pragma("foreign_keys = OFF");
      run(raw, "DELETE FROM speakers WHERE id = ?", otherDana);
      raw.pragma("foreign_keys = ON");
    }],
    ["every segment removed", ({ raw }) => raw.exec("DELETE FROM segments")],
  ];

  it("names each meeting's speakers once, Me first, then in SQLite's order of names", async () => {
    const { planning, review, unnamed, crowd, rerun } = people(library().raw);
    expect(await listMeetingAttendees()).toEqual(
      new Map([
        [planning, ["Me", "Zed", "ann"]],
        [review, ["Dana"]],
        [crowd, ["Me", "Me", "Zed", "Émile", "\uFF21 Wide", "\u{1F600} Smile"]],
        [rerun, ["Dana"]],
      ]),
    );
    expect(await countUnassignedLabels()).toEqual(
      new Map([
        [planning, 2],
        [review, 1],
        [unnamed, 2],
      ]),
    );
  });

  it.each(changes)("answers as the segments do: %s", async (_name, change) => {
    const fixture = people(library().raw);
    await change(fixture);
    const attendees = attendeesFromSegments(fixture.raw);
    const unassigned = unassignedFromSegments(fixture.raw);
    expect(await listMeetingAttendees()).toEqual(attendees);
    expect(await countUnassignedLabels()).toEqual(unassigned);
  });
});

describe("the edit transaction", () => {
  it("refuses meetings that are busy or changed, and commits guarded statements once", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw, { updated_at: "2025-03-04T10:00:00.000Z" });
    const segment = addSegment(raw, meeting, "system", 0, 1, "hello");
    await expect(beginTranscriptEdit(999, "x")).rejects.toThrow("Meeting no longer exists.");
    await expect(beginTranscriptEdit(meeting, "2025-03-04T09:59:59.999Z")).rejects.toThrow(
      "Transcript changed. Refresh and select the words again.",
    );
    const [row] = rows<Record<string, unknown>>(raw, "SELECT * FROM segments WHERE id = ?", segment);
    const prepare = async () => {
      const edit = await beginTranscriptEdit(meeting, "2025-03-04T10:00:00.000Z");
      const id = edit.param(segment);
      edit.stale.push(`NOT ${segmentUnchanged(edit, row, id)}`);
      edit.statements.push(`UPDATE segments SET text = ${edit.param("changed")} WHERE id = ${id};`);
      return edit;
    };
    const first = await prepare();
    const second = await prepare();
    expect(await commitTranscriptEdit(first, 1)).toEqual({ meetingId: meeting, readyIds: [meeting], occurrences: 1 });
    await expect(commitTranscriptEdit(second, 1)).rejects.toThrow("Transcript changed. Refresh and select the words again.");
    await setStatus(meeting, "processing");
    const [{ updated_at }] = rows<{ updated_at: string }>(raw, "SELECT updated_at FROM meetings WHERE id = ?", meeting);
    await expect(beginTranscriptEdit(meeting, updated_at)).rejects.toThrow("Wait for processing to finish before editing the transcript.");
  });

  it("runs one meeting operation at a time", async () => {
    let release = () => {};
    const first = runMeetingOperation(() => new Promise<void>((resolve) => (release = resolve)));
    expect(isMeetingOperationRunning()).toBe(true);
    await expect(runMeetingOperation(async () => 1)).rejects.toThrow(
      "A meeting operation is already in progress. Wait for it to finish, then retry.",
    );
    release();
    await first;
    expect(isMeetingOperationRunning()).toBe(false);
    await expect(runMeetingOperation(async () => 2)).resolves.toBe(2);
  });
});
