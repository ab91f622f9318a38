// Speaker matching with synthetic unit voiceprints: the bands, the evidence gate, blocks
// from earlier corrections, suggestions and retroactive matching.
import type Database from "../sqlite/Database";
import { describe, expect, it } from "vitest";
import {
  acceptSuggestion,
  listLabelCandidates,
  matchLabels,
  matchMeetingSpeakers,
  rematchEarlierMeetings,
  speakerSuggestions,
  type MatchOptions,
} from "../../src/speakers/SpeakerMatcher";
import {
  cosineSimilarity,
  decodeVoiceprint,
  encodeVoiceprint,
  medianOfPerEmbeddingMax,
  parseEngineVoiceprint,
  similarityByRule,
  voiceprintCentroid,
} from "../../src/speakers/Voiceprint";
import { useLibrary } from "./support/library";
import { addMeeting, addSegment, addSpeaker, addVoiceprint, rows, T0, unitVector } from "./support/rows";

const library = useLibrary();
const options: MatchOptions = { enabled: true, autoBand: 0.7, reviewBand: 0.55, minMeetings: 2, minVoiceprints: 20 };

/** A query whose cosine with the reference [1, 0, ...] is exactly `numerator / 20`, through integer parts. */
function exactQuery(numerator: number): number[] {
  const rest = [...({ 14: [12, 2, 2, 2, 1, 1, 1], 11: [16, 4, 2, 1, 1, 1] } as Record<number, number[]>)[numerator]];
  return [numerator, ...rest];
}
const reference = [1, 0, 0, 0, 0, 0, 0];

const trustedOf = (speakerId: number, count: number, meetings: number, vector: number[] = reference) =>
  Array.from({ length: count }, (_, i) => ({ speakerId, meetingId: 100 + (i % meetings), vector }));

/** A vector at angle acos(score) from axis 0. */
const at = (score: number, axis = 0) => unitVector(axis, Math.acos(score));

describe("voiceprint arithmetic", () => {
  it("round-trips the 1024-byte BLOB and rejects wrong sizes", () => {
    const vector = unitVector(5, 0.3);
    expect([...decodeVoiceprint(Buffer.from(encodeVoiceprint(vector), "hex"))]).toEqual(vector.map(Math.fround));
    expect(encodeVoiceprint(unitVector(0)).slice(0, 8)).toBe("0000803f");
    expect(() => encodeVoiceprint(new Array(255).fill(0))).toThrow("Expected 256 floats, got 255");
    expect(() => decodeVoiceprint(new Array(1023).fill(0))).toThrow("Expected a 1024-byte BLOB, got 1023");
  });

  it.each([
    [1.002, false],
    [1.0009, true],
  ])("an engine vector of length %s is accepted: %s", (length, accepted) => {
    const vector = unitVector(3).map((v) => v * length);
    expect(parseEngineVoiceprint(vector) !== null).toBe(accepted);
  });

  it("takes the median of per-query maxima, the mean of the middle two for an even count", () => {
    const queries = [at(0.9), at(0.8), at(0.6), at(0.5)];
    expect(medianOfPerEmbeddingMax(queries, [unitVector(0)])).toBeCloseTo(0.7, 12);
    expect(medianOfPerEmbeddingMax([], [unitVector(0)])).toBe(0);
    expect(cosineSimilarity([], [1])).toBe(0);
    expect(similarityByRule(queries, [unitVector(0)], "max")).toBeCloseTo(0.9, 12);
    expect(similarityByRule(queries, [unitVector(0)], "mean_top_3")).toBeCloseTo(0.7666666666666667, 12);
    expect(voiceprintCentroid([[3, 0], [0, 4]])).toEqual([0.6, 0.8]);
  });
});

describe("matchLabels", () => {
  const query = (score: number) => [{ label: "SPEAKER_0", vector: at(score) }];
  const trusted = (count: number, meetings: number) => trustedOf(7, count, meetings, unitVector(0));
  const cases: Array<[string, ReturnType<typeof query>, ReturnType<typeof trustedOf>, Partial<MatchOptions>, string, number[]]> = [
    ["0.72 with 2 meetings and 20 voiceprints", query(0.72), trusted(20, 2), {}, "auto", [7]],
    ["the same with 19 voiceprints", query(0.72), trusted(19, 2), {}, "review", [7]],
    ["the same from 1 meeting", query(0.72), trusted(20, 1), {}, "review", [7]],
    ["auto matching switched off", query(0.95), trusted(20, 2), { enabled: false }, "review", [7]],
    ["below the review band", query(0.5), trusted(20, 2), {}, "unassigned", []],
    ["no trusted voiceprints at all", query(0.99), [], {}, "unassigned", []],
    [
      "exactly the auto band",
      [{ label: "SPEAKER_0", vector: exactQuery(14) }],
      trustedOf(7, 20, 2),
      {},
      "auto",
      [7],
    ],
    [
      "exactly the review band",
      [{ label: "SPEAKER_0", vector: exactQuery(11) }],
      trustedOf(7, 20, 2),
      {},
      "review",
      [7],
    ],
    [
      "two speakers with equal scores: the lower id first",
      query(0.9),
      [...trustedOf(9, 20, 2, unitVector(0)), ...trustedOf(4, 20, 2, unitVector(0)), ...trustedOf(5, 20, 2, at(0.56, 0))],
      {},
      "auto",
      [4, 9],
    ],
    [
      "a blocked top speaker is never passed over for the second",
      query(0.9),
      [...trustedOf(7, 20, 2, unitVector(0)), ...trustedOf(8, 20, 2, unitVector(0, -0.3))],
      { blocked: new Map([["SPEAKER_0", new Set([7])]]) },
      "review",
      [7, 8],
    ],
  ];

  it.each(cases)("%s", (_name, queries, references, extra, status, candidates) => {
    const [decision] = matchLabels(queries, references, { ...options, ...extra });
    expect(decision.status).toBe(status);
    expect(decision.candidates.map((candidate) => candidate.speakerId)).toEqual(candidates);
    expect(decision.rule).toBe("median_of_per_embedding_max");
    if (status === "auto") expect(decision.speakerId).toBe(candidates[0]);
    if (extra.blocked) expect(decision.candidates[0].correctedBefore).toBe(true);
  });
});

/** Speaker `name` with `count` confirmed voiceprints along `axis`, spread over `meetings` meetings. */
function knownSpeaker(raw: Database, name: string, count: number, meetings: number, axis = 0): { speaker: number; meetingIds: number[] } {
  const speaker = addSpeaker(raw, name);
  const meetingIds = Array.from({ length: meetings }, () => addMeeting(raw, { model_id_embedding: "embed-1" }));
  for (let i = 0; i < count; i++) {
    const meeting = meetingIds[i % meetings];
    const segment = addSegment(raw, meeting, "system", i * 10, i * 10 + 5, "known words", { speaker_id: speaker, assignment: "human_confirmed" });
    addVoiceprint(raw, { vector: unitVector(axis), speaker_id: speaker, segment_id: segment, meeting_id: meeting, seg_start: i * 10, seg_end: i * 10 + 5 });
  }
  return { speaker, meetingIds };
}

/** A processed meeting with one unassigned label whose voiceprints score `score` against axis 0. */
function newMeeting(raw: Database, score: number, label = "SPEAKER_0", fields: Record<string, unknown> = {}) {
  const meeting = addMeeting(raw, { model_id_embedding: "embed-1", ...fields });
  const segmentIds = [0, 1, 2].map((i) => {
    const segment = addSegment(raw, meeting, "system", i * 5, i * 5 + 4, "new words", { diar_label: label });
    addVoiceprint(raw, { vector: at(score), segment_id: segment, meeting_id: meeting, provenance: "unassigned", seg_start: i * 5, seg_end: i * 5 + 4 });
    return segment;
  });
  return { meeting, segmentIds };
}

describe("matchMeetingSpeakers", () => {
  it("assigns a well-founded match and stores the ranked candidates", async () => {
    const { raw } = library();
    const { speaker } = knownSpeaker(raw, "Dana", 20, 2);
    const { meeting } = newMeeting(raw, 0.75);
    const unrelated = addSegment(raw, meeting, "system", 30, 31, "no voiceprint", { diar_label: "SPEAKER_0" });
    await matchMeetingSpeakers(meeting, options);
    expect(rows(raw, "SELECT DISTINCT speaker_id, assignment FROM segments WHERE meeting_id = ?", meeting)).toEqual([
      { speaker_id: speaker, assignment: "auto" },
    ]);
    expect(rows(raw, "SELECT id FROM segments WHERE id = ? AND assignment = 'auto'", unrelated)).toHaveLength(1);
    expect(rows(raw, "SELECT DISTINCT speaker_id, provenance FROM embeddings WHERE meeting_id = ?", meeting)).toEqual([
      { speaker_id: speaker, provenance: "auto_matched" },
    ]);
    expect(rows(raw, "SELECT diar_label, kind, rule FROM assignment_events")).toEqual([
      { diar_label: "SPEAKER_0", kind: "auto", rule: "median_of_per_embedding_max" },
    ]);
    expect((await listLabelCandidates(meeting)).map((c) => [c.diarLabel, c.rank, c.speakerName, c.correctedBefore])).toEqual([
      ["SPEAKER_0", 1, "Dana", false],
    ]);
  });

  it("a hidden segment over a trusted voiceprint takes it out of the evidence", async () => {
    const { raw } = library();
    const { meetingIds } = knownSpeaker(raw, "Dana", 20, 2);
    addSegment(raw, meetingIds[0], "system", 2, 3, "hidden", { deleted_at: T0 });
    const { meeting } = newMeeting(raw, 0.75);
    await matchMeetingSpeakers(meeting, options);
    expect(rows(raw, "SELECT count(*) AS n FROM assignment_events")).toEqual([{ n: 0 }]);
    expect(await listLabelCandidates(meeting)).toHaveLength(1);
  });

  it("a negative voiceprint of this meeting keeps the corrected speaker from coming back", async () => {
    const { raw } = library();
    const { speaker } = knownSpeaker(raw, "Dana", 20, 2);
    const { meeting, segmentIds } = newMeeting(raw, 0.75);
    addVoiceprint(raw, { vector: at(0.75), speaker_id: speaker, segment_id: segmentIds[0], meeting_id: meeting, provenance: "auto_matched", is_negative: 1 });
    await matchMeetingSpeakers(meeting, options);
    expect(rows(raw, "SELECT count(*) AS n FROM segments WHERE meeting_id = ? AND assignment = 'auto'", meeting)).toEqual([{ n: 0 }]);
    expect((await listLabelCandidates(meeting))[0].correctedBefore).toBe(true);
  });

  it("without confirmed speakers clears old candidates; with every label assigned writes nothing", async () => {
    const { raw } = library();
    const { meeting } = newMeeting(raw, 0.9);
    const someone = addSpeaker(raw, "Someone");
    raw.prepare("INSERT INTO label_candidates VALUES (?, 'SPEAKER_0', 1, ?, 0.6, 'r', 0, 'x')").run(meeting, someone);
    await matchMeetingSpeakers(meeting, options);
    expect(rows(raw, "SELECT count(*) AS n FROM label_candidates")).toEqual([{ n: 0 }]);

    const settled = addMeeting(raw, { model_id_embedding: "embed-1" });
    addSegment(raw, settled, "system", 0, 5, "mine", { speaker_id: someone, assignment: "human_confirmed" });
    raw.prepare("INSERT INTO label_candidates VALUES (?, 'SPEAKER_0', 1, ?, 0.6, 'r', 0, 'x')").run(settled, someone);
    await matchMeetingSpeakers(settled, options);
    expect(rows(raw, "SELECT count(*) AS n FROM label_candidates")).toEqual([{ n: 1 }]);
    await matchMeetingSpeakers(addMeeting(raw), options);
  });
});

describe("suggestions and retroactive matching", () => {
  it("suggests the best three known speakers and accepts a stored candidate once", async () => {
    const { raw } = library();
    for (const [i, name] of ["A", "B", "C", "D"].entries()) knownSpeaker(raw, name, 2, 1, i * 2);
    const { meeting } = newMeeting(raw, 0.8);
    const suggestions = await speakerSuggestions(meeting, null, "SPEAKER_0", null);
    expect(suggestions.map((s) => s.name)).toEqual(["A", "B", "C"]);
    expect(suggestions[0].score).toBeGreaterThan(0.7);

    await expect(acceptSuggestion(meeting, "SPEAKER_0", suggestions[0].speakerId)).rejects.toThrow(
      "This speaker suggestion is no longer available.",
    );
    await matchMeetingSpeakers(meeting, { ...options, minVoiceprints: 1 });
    const [candidate] = await listLabelCandidates(meeting);
    expect(candidate.speakerName).toBe("A");
    await acceptSuggestion(meeting, "SPEAKER_0", candidate.speakerId);
    expect(rows(raw, "SELECT DISTINCT assignment FROM segments WHERE meeting_id = ?", meeting)).toEqual([{ assignment: "human_confirmed" }]);
    expect(rows(raw, "SELECT DISTINCT provenance FROM embeddings WHERE meeting_id = ?", meeting)).toEqual([{ provenance: "human_confirmed" }]);
    expect(rows(raw, "SELECT kind FROM assignment_events WHERE meeting_id = ?", meeting)).toEqual([{ kind: "review_accept" }]);
    raw.prepare("INSERT INTO label_candidates VALUES (?, 'SPEAKER_0', 1, ?, 0.8, 'r', 0, 'x')").run(meeting, candidate.speakerId);
    await expect(acceptSuggestion(meeting, "SPEAKER_0", candidate.speakerId)).rejects.toThrow("This speaker label is already assigned.");
  });

  it("matches earlier ready meetings again after a confirmation", async () => {
    const { raw } = library();
    const { speaker } = knownSpeaker(raw, "Dana", 20, 2);
    const earlier = newMeeting(raw, 0.8).meeting;
    const suggested = newMeeting(raw, 0.6).meeting;
    newMeeting(raw, 0.8, "SPEAKER_0", { status: "error" });
    newMeeting(raw, 0.8, "SPEAKER_0", { model_id_embedding: "embed-2" });
    const current = newMeeting(raw, 0.8).meeting;
    expect(await rematchEarlierMeetings(current, speaker, options)).toEqual({ autoMeetings: [earlier], suggestedMeetings: [suggested] });
  });
});
