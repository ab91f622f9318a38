// Assigning and unassigning remote speakers and what it does to voiceprints and events;
// the voiceprint backfill's store side.
import { describe, expect, it } from "vitest";
import {
  assignLabel,
  assignSegment,
  assignSegments,
  assignSpeaker,
  reassignSpeakerInMeeting,
  unassignSpeaker,
} from "../../src/speakers/SpeakerAssignment";
import { getVoiceprintBackfillPlan, listVoiceprintBackfillCandidates, storeVoiceprintBackfill } from "../../src/speakers/VoiceprintBackfill";
import { useLibrary } from "./support/library";
import { addMeeting, addSegment, addSpeaker, addVoiceprint, rows, T0, unitVector } from "./support/rows";

const library = useLibrary();

/** A meeting whose label SPEAKER_0 was matched automatically to `speaker`, two segments with a voiceprint each. */
function autoMatched(speaker: number) {
  const { raw } = library();
  const meeting = addMeeting(raw, { model_id_embedding: "embed-1" });
  const segments = [0, 1].map((i) => {
    const id = addSegment(raw, meeting, "system", i * 5, i * 5 + 4, "words here", { speaker_id: speaker, assignment: "auto" });
    addVoiceprint(raw, { vector: unitVector(i), speaker_id: speaker, segment_id: id, meeting_id: meeting, provenance: "auto_matched", seg_start: i * 5, seg_end: i * 5 + 4 });
    return id;
  });
  raw.prepare("INSERT INTO assignment_events (meeting_id, diar_label, speaker_id, score, rule, kind, created_at) VALUES (?, 'SPEAKER_0', ?, 0.83, 'median_of_per_embedding_max', 'auto', ?)").run(meeting, speaker, T0);
  return { meeting, segments };
}

const voiceprints = () =>
  rows(library().raw, "SELECT speaker_id, segment_id, provenance, is_negative FROM embeddings ORDER BY is_negative DESC, segment_id, id");
const events = (kind: string) => rows(library().raw, "SELECT speaker_id, corrected_from, score FROM assignment_events WHERE kind = ? ORDER BY id", kind);

describe("assigning", () => {
  it("confirming an automatic match trusts its voiceprints and records one acceptance", async () => {
    const { raw } = library();
    const dana = addSpeaker(raw, "Dana");
    const { meeting, segments } = autoMatched(dana);
    await assignSegment(segments[0], dana);
    await assignSegments(meeting, [segments[1]], dana);
    expect(voiceprints()).toEqual([
      { speaker_id: dana, segment_id: segments[0], provenance: "human_confirmed", is_negative: 0 },
      { speaker_id: dana, segment_id: segments[1], provenance: "human_confirmed", is_negative: 0 },
    ]);
    expect(events("review_accept")).toEqual([{ speaker_id: dana, corrected_from: null, score: 0.83 }]);
  });

  it("correcting an automatic match keeps it as negative evidence and gives the new speaker positive copies", async () => {
    const { raw } = library();
    const wrong = addSpeaker(raw, "Wrong");
    const right = addSpeaker(raw, "Right");
    const third = addSpeaker(raw, "Third");
    const { meeting, segments } = autoMatched(wrong);
    await assignLabel(meeting, "SPEAKER_0", right);
    expect(voiceprints()).toEqual([
      { speaker_id: wrong, segment_id: segments[0], provenance: "auto_matched", is_negative: 1 },
      { speaker_id: wrong, segment_id: segments[1], provenance: "auto_matched", is_negative: 1 },
      { speaker_id: right, segment_id: segments[0], provenance: "human_confirmed", is_negative: 0 },
      { speaker_id: right, segment_id: segments[1], provenance: "human_confirmed", is_negative: 0 },
    ]);
    expect(events("correction")).toEqual([{ speaker_id: right, corrected_from: wrong, score: 0.83 }]);
    // Correcting the correction moves the confirmed copies, without counting a vector twice.
    await assignLabel(meeting, "SPEAKER_0", third);
    expect(voiceprints().filter((row) => row.is_negative === 0)).toEqual([
      { speaker_id: third, segment_id: segments[0], provenance: "human_confirmed", is_negative: 0 },
      { speaker_id: third, segment_id: segments[1], provenance: "human_confirmed", is_negative: 0 },
    ]);
  });

  it("a new name creates exactly one speaker, even when the name is taken", async () => {
    const { raw } = library();
    const dana = addSpeaker(raw, "Dana");
    const { meeting } = autoMatched(dana);
    await assignSpeaker(meeting, { kind: "label", label: "SPEAKER_0" }, { newName: "  Dana " });
    const danas = rows<{ id: number }>(raw, "SELECT id FROM speakers WHERE display_name = 'Dana' ORDER BY id");
    expect(danas).toHaveLength(2);
    expect(rows(raw, "SELECT DISTINCT speaker_id FROM segments WHERE meeting_id = ?", meeting)).toEqual([{ speaker_id: danas[1].id }]);
    expect(events("correction")).toEqual([{ speaker_id: danas[1].id, corrected_from: dana, score: 0.83 }]);
  });

  it.each([
    ["an unknown speaker", () => assignLabel(1, "SPEAKER_0", 999), "Choose an existing remote speaker."],
    ["the Me speaker", () => assignLabel(1, "SPEAKER_0", 1), "Choose an existing remote speaker."],
    ["a blank name", () => assignLabel(1, "SPEAKER_0", { newName: "  " }), "Enter a speaker name."],
    ["a label no longer there", () => assignLabel(1, "SPEAKER_9", { newName: "X" }), "This remote speaker label no longer exists."],
    ["a microphone segment", () => assignSegment(3, { newName: "X" }), "Only a remote segment can be reassigned."],
    ["a hidden segment", () => assignSegment(4, { newName: "X" }), "Transcript changed. Refresh and select the words again."],
    ["no segments", () => assignSegments(1, [], { newName: "X" }), "Choose at least one segment."],
    ["the Me speaker's lines", () => reassignSpeakerInMeeting(1, 1, { newName: "X" }), "Only a remote speaker can be reassigned."],
  ])("refuses %s", async (_name, action, message) => {
    const { raw } = library();
    const meeting = addMeeting(raw);
    addSegment(raw, meeting, "system", 0, 1, "visible");
    addSegment(raw, meeting, "system", 1, 2, "other");
    addSegment(raw, meeting, "mic", 2, 3, "mine");
    addSegment(raw, meeting, "system", 3, 4, "hidden", { deleted_at: T0 });
    await expect(action()).rejects.toThrow(message);
  });
});

describe("unassigning", () => {
  it("an automatic match leaves a negative copy; a confirmed one only its event", async () => {
    const { raw } = library();
    const dana = addSpeaker(raw, "Dana");
    const { meeting, segments } = autoMatched(dana);
    await assignSegment(segments[1], dana);
    const result = await unassignSpeaker(meeting, { kind: "speaker", speakerId: dana });
    expect(result).toEqual({ speakerIds: [dana], resetAuto: true });
    expect(voiceprints()).toEqual([
      { speaker_id: dana, segment_id: segments[0], provenance: "auto_matched", is_negative: 1 },
      { speaker_id: null, segment_id: segments[0], provenance: "unassigned", is_negative: 0 },
      { speaker_id: null, segment_id: segments[1], provenance: "unassigned", is_negative: 0 },
    ]);
    expect(events("unassign")).toEqual([{ speaker_id: dana, corrected_from: null, score: 0.83 }]);
    expect(rows(raw, "SELECT DISTINCT speaker_id, assignment FROM segments")).toEqual([{ speaker_id: null, assignment: "unassigned" }]);
    expect(await unassignSpeaker(meeting, { kind: "segment", segmentId: segments[0] })).toEqual({ speakerIds: [], resetAuto: false });
    await expect(unassignSpeaker(meeting, { kind: "segments", segmentIds: [] })).rejects.toThrow("Choose at least one segment.");
  });
});

describe("voiceprint backfill", () => {
  it("lists and plans only ready meetings with audio, no voiceprints and confirmed stretches of 3 s", async () => {
    const { raw } = library();
    const dana = addSpeaker(raw, "Dana");
    const confirmed = { speaker_id: dana, assignment: "human_confirmed" };
    const eligible = addMeeting(raw, { started_at: "2025-03-05T00:00:00.000Z" });
    const long = addSegment(raw, eligible, "system", 0, 3, "long enough", confirmed);
    addSegment(raw, eligible, "system", 3, 5, "too short", confirmed);
    const older = addMeeting(raw, { started_at: "2025-03-01T00:00:00.000Z" });
    addSegment(raw, older, "system", 0, 4, "older", confirmed);
    const noAudio = addMeeting(raw, { audio_deleted_at: T0 });
    addSegment(raw, noAudio, "system", 0, 4, "x", confirmed);
    const withPrint = addMeeting(raw);
    addSegment(raw, withPrint, "system", 0, 4, "x", confirmed);
    addVoiceprint(raw, { vector: unitVector(1), meeting_id: withPrint });
    const shortOnly = addMeeting(raw);
    addSegment(raw, shortOnly, "system", 0, 2.9, "x", confirmed);
    expect(await listVoiceprintBackfillCandidates()).toEqual([eligible, older]);
    expect(await getVoiceprintBackfillPlan(eligible)).toEqual({ eligible: true, segments: [{ segmentId: long, start: 0, end: 3 }] });
    expect(await getVoiceprintBackfillPlan(noAudio)).toEqual({ eligible: false, segments: [] });

    await expect(storeVoiceprintBackfill(eligible, "", [])).rejects.toThrow("Embedding model id is required.");
    await expect(
      storeVoiceprintBackfill(eligible, "embed-1", [{ segmentId: long, start: 0, end: 3, embedding: unitVector(0).map((v) => v * 2) }]),
    ).rejects.toThrow(`Invalid embedding for segment ${long}.`);
    await storeVoiceprintBackfill(eligible, "embed-1", [
      { segmentId: long, start: 0, end: 3, embedding: unitVector(0) },
      { segmentId: long, start: 0, end: 2.5, embedding: unitVector(1) },
    ]);
    expect(rows(raw, "SELECT speaker_id, segment_id, quality, provenance FROM embeddings WHERE meeting_id = ?", eligible)).toEqual([
      { speaker_id: dana, segment_id: long, quality: 3, provenance: "human_confirmed" },
    ]);
    expect(rows(raw, "SELECT model_id_embedding FROM meetings WHERE id = ?", eligible)).toEqual([{ model_id_embedding: "embed-1" }]);
  });
});
