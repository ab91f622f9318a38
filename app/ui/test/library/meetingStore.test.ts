// The meeting store's rows: creation, status changes, start-up reads, view reads, the
// edit guard and the one-at-a-time meeting operations.
import { describe, expect, it } from "vitest";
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
import { beginTranscriptEdit, commitTranscriptEdit, segmentUnchanged } from "../../src/meetings/TranscriptEdit";
import { listSpeakerDirectory } from "../../src/speakers/SpeakerDirectory";
import { useLibrary } from "./support/library";
import { addMeeting, addSegment, addSpeaker, addVoiceprint, rows, T0, unitVector } from "./support/rows";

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

  it("reads the start-up summaries from a narrow index, never the wide segment rows", async () => {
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
    expect(segmentScans).toHaveLength(3);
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
