// The user's transcript edits on real rows: cuts, corrections with and without the
// dictionary, deletion and restoring, moving words to a speaker, joining neighbours.
import { describe, expect, it } from "vitest";
import { storeProcessed } from "../../src/meetings/ProcessingResults";
import { loadMeetingDetail, listDeletedText } from "../../src/meetings/MeetingStore";
import { splitToSpeaker } from "../../src/meetings/SplitToSpeaker";
import {
  correctWords,
  countOccurrences,
  deleteSegments,
  deleteWords,
  mergeSegments,
  restoreSegments,
} from "../../src/meetings/TranscriptEdits";
import { saveRule } from "../../src/dictionary/DictionaryStore";
import { useLibrary } from "./support/library";
import { addMeeting, addSegment, addSpeaker, addVoiceprint, rows, T0, unitVector, wordsOf } from "./support/rows";

const library = useLibrary();
const CHANGED = "Transcript changed. Refresh and select the words again.";

const stamp = (meeting: number) =>
  rows<{ updated_at: string }>(library().raw, "SELECT updated_at FROM meetings WHERE id = ?", meeting)[0].updated_at;

interface Stored {
  id: number;
  text: string;
  start: number;
  end: number;
  deleted_at: string | null;
  split_from: number | null;
  speaker_id: number | null;
  assignment: string;
  manual_text: string | null;
  raw_text: string;
}
const segments = (meeting: number) =>
  rows<Stored>(
    library().raw,
    "SELECT id, text, start, end, deleted_at, split_from, speaker_id, assignment, manual_text, raw_text FROM segments WHERE meeting_id = ? ORDER BY start, id",
    meeting,
  );

const span = (segmentId: number, from: number, to: number, endSegmentId = segmentId) => ({
  startSegmentId: segmentId,
  endSegmentId,
  startWordIndex: from,
  endWordIndex: to,
});

describe("deleting", () => {
  it("cuts the middle three of ten words out into a hidden row and drops the segment's voiceprints", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw);
    const id = addSegment(raw, meeting, "system", 0, 10, "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9");
    addVoiceprint(raw, { vector: unitVector(4), segment_id: id, meeting_id: meeting, provenance: "unassigned" });
    const result = await deleteWords({ meetingId: meeting, span: span(id, 3, 5), expectedUpdatedAt: T0 });
    expect(result).toEqual({ meetingId: meeting, readyIds: [meeting], occurrences: 1 });
    expect(segments(meeting).map((s) => [s.text, s.start, s.end, s.deleted_at !== null, s.split_from])).toEqual([
      ["w0 w1 w2", 0, 3, false, id],
      ["w3 w4 w5", 3, 6, true, id],
      ["w6 w7 w8 w9", 6, 10, false, id],
    ]);
    expect(segments(meeting).map((s) => s.raw_text)).toEqual(["w0 w1 w2", "w3 w4 w5", "w6 w7 w8 w9"]);
    expect(rows(raw, "SELECT count(*) AS n FROM embeddings")).toEqual([{ n: 0 }]);
    expect((await listDeletedText(meeting)).segments.map((s) => s.id)).toEqual([id]);
    expect(rows(raw, "SELECT rowid FROM segment_search WHERE segment_search MATCH 'w4'")).toEqual([]);
    expect(stamp(meeting) > T0).toBe(true);
  });

  it("hides a whole segment without a cut and keeps its voiceprints", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw);
    const id = addSegment(raw, meeting, "system", 0, 3, "all of it");
    addVoiceprint(raw, { vector: unitVector(4), segment_id: id, meeting_id: meeting, provenance: "unassigned" });
    await deleteWords({ meetingId: meeting, span: span(id, 0, 2), expectedUpdatedAt: T0 });
    expect(segments(meeting).map((s) => [s.id, s.deleted_at !== null, s.split_from])).toEqual([[id, true, id]]);
    expect(rows(raw, "SELECT count(*) AS n FROM embeddings")).toEqual([{ n: 1 }]);
  });

  it("spans two neighbouring system segments, but never two tracks or two microphone segments", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw);
    const a = addSegment(raw, meeting, "system", 0, 2, "a1 a2");
    const b = addSegment(raw, meeting, "system", 2, 4, "b1 b2");
    const mic = addSegment(raw, meeting, "mic", 4, 6, "m1 m2");
    const c = addSegment(raw, meeting, "system", 6, 8, "c1 c2");
    const mic2 = addSegment(raw, meeting, "mic", 8, 10, "n1 n2");
    for (const bad of [span(b, 1, 0, c), span(mic, 1, 0, mic2)]) {
      await expect(deleteWords({ meetingId: meeting, span: bad, expectedUpdatedAt: T0 })).rejects.toThrow(CHANGED);
    }
    const result = await deleteWords({ meetingId: meeting, span: span(a, 1, 0, b), expectedUpdatedAt: T0 });
    expect(result.occurrences).toBe(2);
    expect(segments(meeting).filter((s) => s.deleted_at === null).map((s) => s.text)).toEqual(["a1", "b2", "m1 m2", "c1 c2", "n1 n2"]);
  });

  it("deletes and restores whole segments, refusing what is already restored", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw);
    const id = addSegment(raw, meeting, "system", 0, 2, "teh words");
    await expect(deleteSegments(meeting, [], T0)).rejects.toThrow(CHANGED);
    await deleteSegments(meeting, [id, id], T0);
    await saveRule({ source: "teh", replacement: "the" });
    await restoreSegments(meeting, [id], stamp(meeting));
    expect(segments(meeting)).toMatchObject([{ id, deleted_at: null, split_from: id, text: "the words" }]);
    await expect(restoreSegments(meeting, [id], stamp(meeting))).rejects.toThrow(
      "This deleted text was already restored or no longer exists.",
    );
  });

  it("a restored echo row counts as the user's work when the meeting is processed again", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw);
    const echo = addSegment(raw, meeting, "mic", 0, 2, "sounds good", { deleted_at: T0, suppression_reason: "echo" });
    await restoreSegments(meeting, [echo], T0);
    expect(segments(meeting)).toMatchObject([{ id: echo, deleted_at: null, split_from: echo }]);
    await storeProcessed(meeting, { modelIdAsr: "a", modelIdDiar: "d", modelIdEmbedding: "" }, [
      { track: "mic", start: 0.5, end: 1.5, diar_label: null, text: "sounds", words: wordsOf("sounds", 0.5, 1.5), embedding: null, mic_rms_dbfs: -20 },
    ]);
    expect(segments(meeting).map((s) => s.text)).toEqual(["sounds good"]);
  });
});

describe("correcting", () => {
  it("corrects every occurrence in the meeting, several in one segment, as manual pieces", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw);
    const first = addSegment(raw, meeting, "system", 0, 4, "the cubanetes setup");
    const second = addSegment(raw, meeting, "mic", 4, 10, "cubanetes is cubanetes again");
    const detail = await loadMeetingDetail(meeting);
    expect(countOccurrences(detail, span(first, 1, 1))).toBe(3);
    const result = await correctWords(
      { meetingId: meeting, span: span(first, 1, 1), expectedUpdatedAt: T0 },
      " Kubernetes ",
      { scope: "meeting" },
    );
    expect(result.occurrences).toBe(3);
    expect(segments(meeting).map((s) => [s.text, s.manual_text, s.split_from])).toEqual([
      ["the", null, first],
      ["Kubernetes", "Kubernetes", null],
      ["setup", null, first],
      ["Kubernetes", "Kubernetes", null],
      ["is", null, second],
      ["Kubernetes", "Kubernetes", second],
      ["again", null, second],
    ]);
    const corrected = rows<{ words: string; raw_text: string }>(raw, "SELECT words, raw_text FROM segments WHERE id = ?", first)[0];
    expect(JSON.parse(corrected.words)).toEqual([{ w: "Kubernetes", s: 1.333, e: 2.667 }]);
    expect(corrected.raw_text).toBe("cubanetes");
  });

  it.each([
    ["", "Replacement cannot be blank."],
    ["two\tparts", "Replacement cannot contain tabs or newlines."],
    ["cubanetes", "Replacement is unchanged."],
  ])("refuses the replacement %j", async (replacement, message) => {
    const { raw } = library();
    const meeting = addMeeting(raw);
    const id = addSegment(raw, meeting, "system", 0, 2, "cubanetes here");
    await expect(correctWords({ meetingId: meeting, span: span(id, 0, 0), expectedUpdatedAt: T0 }, replacement)).rejects.toThrow(message);
  });

  it("counts occurrences that never overlap", () => {
    const segment = { id: 1, track: "system", start: 0, end: 3, split_from: null, words: JSON.stringify(wordsOf("a a a", 0, 3)), raw_words: "[]" };
    expect(countOccurrences({ segments: [segment as never] }, span(1, 0, 1))).toBe(1);
    expect(countOccurrences({ segments: [segment as never] }, span(1, 0, 9))).toBe(0);
  });

  it("teaches the dictionary: the rule and its replay over other meetings commit with the correction", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw);
    const other = addMeeting(raw);
    const draft = addMeeting(raw, { status: "error" });
    const id = addSegment(raw, meeting, "system", 0, 2, "teh plan");
    addSegment(raw, other, "system", 0, 2, "Teh budget");
    addSegment(raw, draft, "system", 0, 2, "see teh");
    const result = await correctWords({ meetingId: meeting, span: span(id, 0, 0), expectedUpdatedAt: T0 }, "the", {
      addToDictionary: true,
    });
    expect(result.readyIds).toEqual([meeting, other]);
    expect(rows(raw, "SELECT text FROM segments ORDER BY meeting_id, start")).toEqual([
      { text: "the" },
      { text: "plan" },
      { text: "The budget" },
      { text: "see the" },
    ]);
    expect(rows(raw, "SELECT source, replacement, normalized_source FROM dictionary_rules")).toEqual([
      { source: "teh", replacement: "the", normalized_source: "teh" },
    ]);
    // Text the rule cannot reach (a manual correction): the same replacement adds nothing,
    // a different one is refused.
    const manualWords = JSON.stringify(wordsOf("teh again", 3, 5));
    const manual = addSegment(raw, meeting, "system", 3, 5, "teh again", { manual_text: "teh again", manual_words: manualWords });
    const request = () => ({ meetingId: meeting, span: span(manual, 0, 0), expectedUpdatedAt: stamp(meeting) });
    await correctWords(request(), "the", { addToDictionary: true });
    expect(rows(raw, "SELECT count(*) AS n FROM dictionary_rules")).toEqual([{ n: 1 }]);
    raw.prepare("UPDATE segments SET text = 'teh again', words = ?, manual_text = 'teh again', manual_words = ? WHERE id = ?").run(
      manualWords,
      manualWords,
      manual,
    );
    await expect(correctWords(request(), "tea", { addToDictionary: true })).rejects.toThrow(
      'The dictionary already has a different replacement for "teh".',
    );
  });

  it("a correction prepared before the meeting changed underneath changes nothing", async () => {
    const { raw, host } = library();
    const meeting = addMeeting(raw);
    const id = addSegment(raw, meeting, "system", 0, 2, "cubanetes here");
    const execute = host.commands.get("sql.execute")!;
    host.commands.set("sql.execute", (call) => {
      // Processing stores the meeting again between the edit's reads and its write.
      if (String(call.args.query).includes("transcript_edit_guard")) {
        raw.prepare("UPDATE segments SET text = 'stored again' WHERE id = ?").run(id);
      }
      return execute(call);
    });
    await expect(correctWords({ meetingId: meeting, span: span(id, 0, 0), expectedUpdatedAt: T0 }, "Kubernetes")).rejects.toThrow(CHANGED);
    expect(segments(meeting).map((s) => s.text)).toEqual(["stored again"]);
    expect(stamp(meeting)).toBe(T0);
  });
});

describe("speakers of selected words", () => {
  it("gives the middle of a remote segment to a speaker and keeps head and tail with the old one", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw);
    const old = addSpeaker(raw, "Old");
    const id = addSegment(raw, meeting, "system", 0, 9, "a b c d e f g h i", { speaker_id: old, assignment: "auto" });
    addVoiceprint(raw, { vector: unitVector(9), speaker_id: old, segment_id: id, meeting_id: meeting, provenance: "auto_matched" });
    await splitToSpeaker({ segmentId: id, startWordIndex: 3, endWordIndex: 5, expectedUpdatedAt: T0 }, { newName: " Nia " });
    const nia = rows<{ id: number }>(raw, "SELECT id FROM speakers WHERE display_name = 'Nia'")[0].id;
    expect(segments(meeting).map((s) => [s.text, s.speaker_id, s.assignment, s.split_from])).toEqual([
      ["a b c", old, "auto", id],
      ["d e f", nia, "human_confirmed", null],
      ["g h i", old, "auto", id],
    ]);
    expect(rows(raw, "SELECT count(*) AS n FROM embeddings")).toEqual([{ n: 0 }]);
    await expect(splitToSpeaker({ segmentId: 999, startWordIndex: 0, endWordIndex: 0, expectedUpdatedAt: T0 }, old)).rejects.toThrow(
      "Only a remote segment can be split.",
    );
  });

  it("taking an automatically matched segment whole corrects the match", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw);
    const wrong = addSpeaker(raw, "Wrong");
    const right = addSpeaker(raw, "Right");
    const id = addSegment(raw, meeting, "system", 0, 3, "x y z", { speaker_id: wrong, assignment: "auto" });
    addVoiceprint(raw, { vector: unitVector(9), speaker_id: wrong, segment_id: id, meeting_id: meeting, provenance: "auto_matched", seg_start: 0, seg_end: 3 });
    raw.prepare("INSERT INTO assignment_events (meeting_id, diar_label, speaker_id, score, rule, kind, created_at) VALUES (?, 'SPEAKER_0', ?, 0.81, 'r', 'auto', 'x')").run(meeting, wrong);
    await splitToSpeaker({ meetingId: meeting, span: span(id, 0, 2), expectedUpdatedAt: T0 }, right);
    expect(rows(raw, "SELECT speaker_id, provenance, is_negative FROM embeddings ORDER BY id")).toEqual([
      { speaker_id: wrong, provenance: "auto_matched", is_negative: 1 },
      { speaker_id: right, provenance: "human_confirmed", is_negative: 0 },
    ]);
    expect(rows(raw, "SELECT kind, speaker_id, corrected_from, score FROM assignment_events WHERE kind = 'correction'")).toEqual([
      { kind: "correction", speaker_id: right, corrected_from: wrong, score: 0.81 },
    ]);
  });

  it("joins two adjacent confirmed segments, refusing across a hidden one", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw);
    const dana = addSpeaker(raw, "Dana");
    const confirmed = { speaker_id: dana, assignment: "human_confirmed" };
    const a = addSegment(raw, meeting, "system", 0, 2, "one two", { ...confirmed, diar_label: "SPEAKER_0" });
    const b = addSegment(raw, meeting, "system", 2, 4, "three four", { ...confirmed, diar_label: "SPEAKER_1" });
    const hidden = addSegment(raw, meeting, "system", 4, 5, "gone", { ...confirmed, deleted_at: T0 });
    const c = addSegment(raw, meeting, "system", 5, 7, "five six", confirmed);
    addVoiceprint(raw, { vector: unitVector(1), speaker_id: dana, segment_id: a, meeting_id: meeting });
    await expect(mergeSegments(b, c)).rejects.toThrow("Choose two adjacent confirmed segments from the same speaker.");
    await expect(mergeSegments(b, hidden)).rejects.toThrow("Choose two adjacent confirmed segments from the same speaker.");
    expect(await mergeSegments(a, b)).toBe(meeting);
    expect(segments(meeting).filter((s) => s.deleted_at === null).map((s) => [s.id, s.text, s.start, s.end])).toEqual([
      [a, "one two three four", 0, 4],
      [c, "five six", 5, 7],
    ]);
    expect(rows(raw, "SELECT diar_label FROM segments WHERE id = ?", a)).toEqual([{ diar_label: null }]);
    expect(rows(raw, "SELECT segment_id, speaker_id FROM embeddings")).toEqual([{ segment_id: null, speaker_id: dana }]);
  });
});
