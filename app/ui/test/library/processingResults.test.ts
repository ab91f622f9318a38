// Storing a processing run: echo and silence suppression, the user's work kept, the
// guard against overlaps, voiceprints on new and confirmed rows.
import { describe, expect, it } from "vitest";
import { suppressEcho, type ProcessedSegment } from "../../src/meetings/EchoSuppression";
import { storeProcessed } from "../../src/meetings/ProcessingResults";
import type { Word } from "../../src/meetings/Words";
import { useLibrary } from "./support/library";
import { addMeeting, addSegment, addSpeaker, rows, unitVector, wordsOf } from "./support/rows";

const library = useLibrary();
const models = { modelIdAsr: "asr-1", modelIdDiar: "diar-1", modelIdEmbedding: "embed-1" };

function seg(track: "mic" | "system", start: number, end: number, text: string, extra: Partial<ProcessedSegment> = {}): ProcessedSegment {
  return {
    track,
    start,
    end,
    diar_label: track === "system" ? "SPEAKER_0" : null,
    text,
    words: wordsOf(text, start, end),
    embedding: null,
    mic_rms_dbfs: track === "mic" ? -30 : null,
    ...extra,
  };
}

/** Words at the given start times, each 0.5 s long. */
const timed = (text: string, starts: number[]): Word[] => text.split(" ").map((w, i) => ({ w, s: starts[i], e: starts[i] + 0.5 }));

const micAt = (text: string, starts: number[]): ProcessedSegment => {
  const words = timed(text, starts);
  return { ...seg("mic", words[0].s, words[words.length - 1].e, text), words };
};
const systemAt = (text: string, starts: number[]): ProcessedSegment => {
  const words = timed(text, starts);
  return { ...seg("system", words[0].s, words[words.length - 1].e, text), words };
};

const shape = (segments: ProcessedSegment[]) =>
  segments.map((s) => ({ track: s.track, text: s.text, start: s.start, end: s.end, echo: s.suppression_reason === "echo" }));

describe("echo suppression", () => {
  const never = () => false;
  const cases: Array<[string, ProcessedSegment[], ReturnType<typeof shape>]> = [
    [
      "no system words: nothing changes",
      [micAt("a b c", [0, 1, 2])],
      [{ track: "mic", text: "a b c", start: 0, end: 2.5, echo: false }],
    ],
    [
      "one echo word in ten stays visible",
      [micAt("a b c d e f g h i j", [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]), systemAt("e", [4.2])],
      [
        { track: "mic", text: "a b c d e f g h i j", start: 0, end: 9.5, echo: false },
        { track: "system", text: "e", start: 4.2, end: 4.7, echo: false },
      ],
    ],
    [
      "four plain, two echo, two plain: the trailing two join the echo",
      [micAt("a b c d e f g h", [0, 1, 2, 3, 4, 5, 6, 7]), systemAt("E, f", [4.4, 4.6])],
      [
        { track: "mic", text: "a b c d", start: 0, end: 3.5, echo: false },
        { track: "mic", text: "e f g h", start: 4, end: 7.5, echo: true },
        { track: "system", text: "E, f", start: 4.4, end: 5.1, echo: false },
      ],
    ],
    [
      "words two to four echo: one hidden piece with all five",
      [micAt("a b c d e", [0, 1, 2, 3, 4]), systemAt("b c d", [1.1, 2.1, 3.1])],
      [
        { track: "mic", text: "a b c d e", start: 0, end: 4.5, echo: true },
        { track: "system", text: "b c d", start: 1.1, end: 3.6, echo: false },
      ],
    ],
    [
      "a system word serves one microphone word only",
      [micAt("ok ok", [0, 0.3]), systemAt("ok", [0.1])],
      [
        { track: "mic", text: "ok ok", start: 0, end: 0.8, echo: false },
        { track: "system", text: "ok", start: 0.1, end: 0.6, echo: false },
      ],
    ],
    [
      "a partner more than half a second away does not count",
      [micAt("a b c", [0, 1, 2]), systemAt("a b c", [0.6, 1.6, 2.6])],
      [
        { track: "mic", text: "a b c", start: 0, end: 2.5, echo: false },
        { track: "system", text: "a b c", start: 0.6, end: 3.1, echo: false },
      ],
    ],
  ];

  it.each(cases)("%s", (_name, input, expected) => {
    expect(shape(suppressEcho(input, never))).toEqual(expected);
  });

  it("clamps each piece's end to the next piece's start", () => {
    const words: Word[] = [
      { w: "a", s: 0, e: 1.4 },
      { w: "b", s: 1, e: 1.5 },
      { w: "c", s: 1.2, e: 1.6 },
      { w: "d", s: 1.3, e: 3 },
      { w: "e", s: 2.9, e: 3.5 },
    ];
    const mic = { ...seg("mic", 0, 3.5, "a b c d e"), words };
    const pieces = suppressEcho([mic, systemAt("d e", [1.3, 2.9])], () => false);
    expect(pieces.map((p) => [p.text, p.start, p.end])).toEqual([
      ["a b c", 0, 1.3],
      ["d e", 1.3, 3.5],
      ["d e", 1.3, 3.4],
    ]);
  });
});

describe("storeProcessed", () => {
  const segmentsOf = (meetingId: number) =>
    rows<{ track: string; text: string; start: number; end: number; deleted_at: string | null; suppression_reason: string | null; assignment: string }>(
      library().raw,
      "SELECT track, text, start, end, deleted_at, suppression_reason, assignment FROM segments WHERE meeting_id = ? ORDER BY track, start, id",
      meetingId,
    );

  it("stores a run with models, dictionary, index and voiceprints", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw, { status: "processing" });
    raw.exec("INSERT INTO dictionary_rules (source, replacement, normalized_source, created_at, updated_at) VALUES ('teh', 'the', 'teh', 'x', 'x')");
    await storeProcessed(meeting, models, [
      seg("mic", 0, 2, "teh budget"),
      seg("system", 2, 4, "sounds good", { embedding: unitVector(3) }),
    ]);
    expect(raw.prepare("SELECT model_id_asr, model_id_diar, model_id_embedding FROM meetings WHERE id = ?").get(meeting)).toEqual({
      model_id_asr: "asr-1",
      model_id_diar: "diar-1",
      model_id_embedding: "embed-1",
    });
    expect(rows(raw, "SELECT track, text, raw_text, dictionary_replacements, assignment, speaker_id IS NOT NULL AS has_speaker FROM segments ORDER BY start")).toEqual([
      { track: "mic", text: "the budget", raw_text: "teh budget", dictionary_replacements: 1, assignment: "channel", has_speaker: 1 },
      { track: "system", text: "sounds good", raw_text: "sounds good", dictionary_replacements: 0, assignment: "unassigned", has_speaker: 0 },
    ]);
    expect(rows(raw, "SELECT length(vector) AS bytes, dim, provenance, seg_start, seg_end, quality FROM embeddings")).toEqual([
      { bytes: 1024, dim: 256, provenance: "unassigned", seg_start: 2, seg_end: 4, quality: 2 },
    ]);
    expect(rows(raw, "SELECT rowid FROM segment_search WHERE segment_search MATCH 'budget'")).toHaveLength(1);
    expect(rows(raw, "SELECT key FROM meta WHERE key NOT LIKE 'migration_applied_%' AND key <> 'schema_version'")).toEqual([]);
  });

  it("hides quiet microphone text as mic_silence, keeps -58 dBFS visible, and leaves it out of echo matching", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw, { status: "processing" });
    await storeProcessed(meeting, { ...models, modelIdEmbedding: "" }, [
      { ...micAt("we agreed", [0, 1]), mic_rms_dbfs: -60 },
      { ...micAt("ship it now", [3, 4, 5]), mic_rms_dbfs: -58 },
      systemAt("we agreed", [0.1, 1.1]),
    ]);
    expect(segmentsOf(meeting).filter((s) => s.track === "mic")).toMatchObject([
      { text: "we agreed", suppression_reason: "mic_silence" },
      { text: "ship it now", suppression_reason: null, deleted_at: null },
    ]);
    expect(rows(raw, "SELECT model_id_embedding FROM meetings WHERE id = ?", meeting)).toEqual([{ model_id_embedding: null }]);
    expect(rows(raw, "SELECT rowid FROM segment_search WHERE segment_search MATCH 'agreed'")).toHaveLength(1);
  });

  it("stores new segments that overlap rows this same run has just hidden", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw, { status: "processing" });
    await storeProcessed(meeting, models, [
      // The last four words repeat the system track and become a hidden echo piece...
      micAt("so let us look at the numbers", [-1, 0, 1, 2, 3, 4, 5]),
      systemAt("look at the numbers", [2.1, 3.1, 4.1, 5.1]),
      // ...and the next microphone segment starts inside that piece's span.
      micAt("yes exactly", [5.2, 6]),
      // A quiet segment, hidden as silence, overlapped by the following one.
      { ...micAt("mm", [8]), mic_rms_dbfs: -70 },
      micAt("right", [8.2]),
    ]);
    expect(segmentsOf(meeting).filter((s) => s.track === "mic").map((s) => [s.text, s.suppression_reason])).toEqual([
      ["so let us", null],
      ["look at the numbers", "echo"],
      ["yes exactly", null],
      ["mm", "mic_silence"],
      ["right", null],
    ]);
  });

  it("checks only earlier rows across long runs too, and stores a repeated segment once", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw, { status: "processing" });
    const run = Array.from({ length: 150 }, (_, i) => micAt(`line ${i}`, [i * 2, i * 2 + 0.5]));
    // The quiet segment closes the first batch of inserts; the one overlapping it opens the next.
    run[99] = { ...run[99], mic_rms_dbfs: -70 };
    run[100] = micAt("overlapping the quiet one", [198.8, 199.2, 199.6, 200]);
    run.push(seg("system", 400, 402, "said twice"), seg("system", 400, 402, "said twice"));
    await storeProcessed(meeting, { ...models, modelIdEmbedding: "" }, run);
    const stored = segmentsOf(meeting);
    expect(stored).toHaveLength(151);
    expect(stored.find((s) => s.text === "overlapping the quiet one")).toMatchObject({ deleted_at: null });
    expect(stored.filter((s) => s.text === "said twice")).toHaveLength(1);
  });

  it("keeps the user's work on reprocessing and stores nothing over it", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw, { status: "processing" });
    const dana = addSpeaker(raw, "Dana");
    addSegment(raw, meeting, "mic", 0, 2, "old automatic text");
    addSegment(raw, meeting, "mic", 2, 4, "deleted by the user", { deleted_at: "2025-03-05T00:00:00.000Z" });
    addSegment(raw, meeting, "mic", 8, 10, "corrected text", {
      manual_text: "corrected text",
      manual_words: JSON.stringify(wordsOf("corrected text", 8, 10)),
    });
    addSegment(raw, meeting, "mic", 10, 12.5, "old echo", { deleted_at: "x", suppression_reason: "echo" });
    const confirmed = addSegment(raw, meeting, "system", 20, 24, "hi there", { speaker_id: dana, assignment: "human_confirmed" });
    addSegment(raw, meeting, "system", 30, 32, "auto text", { speaker_id: dana, assignment: "auto" });

    await storeProcessed(meeting, models, [
      micAt("fresh start", [0, 1]),
      micAt("over the deleted sentence", [2.2, 2.6, 3, 3.4]),
      // Cut around the corrected row: the words inside 8..10 are dropped.
      micAt("before inside inside after", [7.2, 8.2, 9, 10.2]),
      seg("system", 20, 24, "hi there again", { embedding: unitVector(7) }),
      seg("system", 30, 32, "new automatic text"),
    ]);
    expect(segmentsOf(meeting).map((s) => [s.track, s.text, s.deleted_at !== null])).toEqual([
      ["mic", "fresh start", false],
      ["mic", "deleted by the user", true],
      ["mic", "before", false],
      ["mic", "corrected text", false],
      ["mic", "after", false],
      ["system", "hi there", false],
      ["system", "new automatic text", false],
    ]);
    // The confirmed row keeps its text and gains the run's voiceprint for its speaker.
    expect(rows(raw, "SELECT speaker_id, segment_id, provenance FROM embeddings")).toEqual([
      { speaker_id: dana, segment_id: confirmed, provenance: "human_confirmed" },
    ]);
  });

  it("a run without microphone segments keeps the previous microphone transcript", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw, { status: "processing" });
    addSegment(raw, meeting, "mic", 0, 2, "my side");
    addSegment(raw, meeting, "system", 0, 2, "their old side");
    await storeProcessed(meeting, models, [seg("system", 3, 5, "their new side")]);
    expect(segmentsOf(meeting).map((s) => s.text)).toEqual(["my side", "their new side"]);
  });

  it("stores nothing when the transaction fails", async () => {
    const { raw } = library();
    const meeting = addMeeting(raw, { status: "processing" });
    addSegment(raw, meeting, "system", 0, 2, "previous transcript");
    raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON embeddings BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
    await expect(
      storeProcessed(meeting, models, [seg("system", 3, 5, "new text", { embedding: unitVector(1) })]),
    ).rejects.toThrow("disk trouble");
    expect(segmentsOf(meeting).map((s) => s.text)).toEqual(["previous transcript"]);
    expect(rows(raw, "SELECT model_id_asr FROM meetings WHERE id = ?", meeting)).toEqual([{ model_id_asr: null }]);
  });
});
