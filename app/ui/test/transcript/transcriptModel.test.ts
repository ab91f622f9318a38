// The transcript as the meeting view draws it: word gaps, speaker blocks and paragraphs,
// collapsed deleted runs, and find matches marked word by word.
import { describe, expect, it } from "vitest";
import type { SegmentRow } from "../../src/meetings/types";
import { searchFold } from "../../src/dictionary/Folding";
import { findMatches, findNext, findPrevious, foldForFind, marksWithin } from "../../src/transcript/FindMatches";
import { buildTranscript, collapsedRuns, hiddenByRuns } from "../../src/transcript/TranscriptModel";
import { spaceWords, wordGap } from "../../src/transcript/WordGap";

let nextId = 1;
function segment(fields: Partial<SegmentRow> & Pick<SegmentRow, "start" | "end">): SegmentRow {
  const id = fields.id ?? nextId++;
  const text = fields.text ?? `segment ${id}`;
  return {
    id,
    meeting_id: 1,
    track: "system",
    speaker_id: null,
    diar_label: "SPEAKER_00",
    text,
    words: null,
    confidence: null,
    assignment: "unassigned",
    raw_text: text,
    raw_words: null,
    dictionary_replacements: 0,
    split_from: null,
    manual_text: null,
    manual_words: null,
    deleted_at: null,
    suppression_reason: null,
    ...fields,
  };
}

const words = (...list: string[]) => JSON.stringify(list.map((w, i) => ({ w, s: i, e: i + 0.5 })));
const speakers = [
  { id: 1, display_name: "Me" },
  { id: 7, display_name: "Ana" },
];

describe("word gap", () => {
  it.each([
    ["hello", "world", "", " "],
    ["", "world", "", ""],
    ["hello", "", "", ""],
    ["hello ", "world", "", ""],
    ["hello", " world", "", ""],
    ...[",", ".", ";", ":", "!", "?", "%", "…", ")", "}", "]", "’", "”"].map((p) => ["word", `${p}x`, "", ""]),
    ...["(", "[", "{", "“", "‘"].map((p) => [`x${p}`, "word", "", ""]),
    [":", "30", "10", ""],
    [":", "thirty", "10", " "],
    [":", "30", "ten", " "],
  ])("between %j and %j (after %j) is %j", (previous, next, before, gap) => {
    expect(wordGap(previous, next, before)).toBe(gap);
  });

  it("joins words into display text and remembers where each starts", () => {
    expect(spaceWords(["(", "see", "page", "4", ")"]).text).toBe("(see page 4)");
    expect(spaceWords(["at", "10", ":", "30", "today"])).toEqual({
      text: "at 10:30 today",
      starts: [0, 3, 5, 6, 9],
      gaps: ["", " ", "", "", " "],
    });
  });
});

describe("blocks and paragraphs", () => {
  it("groups a speaker's consecutive segments and starts paragraphs after pauses and long stretches", () => {
    const rows = [
      segment({ id: 1, start: 0, end: 2, track: "mic", diar_label: null, speaker_id: 1, assignment: "channel" }),
      segment({ id: 2, start: 2.5, end: 4, track: "mic", diar_label: null, speaker_id: 1, assignment: "channel" }),
      segment({ id: 3, start: 5, end: 7, speaker_id: 7, assignment: "human_confirmed" }),
      segment({ id: 4, start: 10.5, end: 12, speaker_id: 7, assignment: "human_confirmed" }), // gap 3.5 s
      segment({ id: 5, start: 13, end: 40, speaker_id: 7, assignment: "human_confirmed" }),
      segment({ id: 6, start: 41, end: 101, speaker_id: 7, assignment: "human_confirmed" }), // span over 90 s
      segment({ id: 7, start: 102, end: 103, diar_label: "SPEAKER_03" }),
      segment({ id: 8, start: 104, end: 105, diar_label: null, speaker_id: null }),
    ];
    const blocks = buildTranscript(rows, [], speakers);
    expect(blocks.map((block) => [block.id, block.name, block.track])).toEqual([
      [1, "Me", "mic"],
      [3, "Ana", "system"],
      [7, "SPEAKER_03", "system"],
      [8, "Unknown speaker", "system"],
    ]);
    expect(blocks[0].paragraphs.map((p) => p.segments.map((s) => s.row.id))).toEqual([[1, 2]]);
    expect(blocks[1].paragraphs.map((p) => [p.start, p.segments.map((s) => s.row.id)])).toEqual([
      [5, [3]],
      [10.5, [4, 5]],
      [41, [6]],
    ]);
  });

  it("keeps deleted text in place, leaves hidden text out, and marks all-deleted blocks", () => {
    const visible = [segment({ id: 1, start: 0, end: 1 }), segment({ id: 4, start: 10, end: 11, track: "mic", diar_label: null })];
    const deleted = [
      segment({ id: 2, start: 2, end: 3, deleted_at: "2025-01-01T00:00:00.000Z" }),
      segment({ id: 3, start: 4, end: 5, deleted_at: "2025-01-01T00:00:00.000Z", suppression_reason: "echo" }),
      segment({ id: 5, start: 12, end: 13, diar_label: "SPEAKER_01", deleted_at: "2025-01-01T00:00:00.000Z" }),
    ];
    const blocks = buildTranscript(visible, deleted, speakers);
    expect(blocks.map((block) => [block.id, block.segments.map((s) => [s.row.id, s.deleted]), block.allDeleted])).toEqual([
      [1, [[1, false], [2, true]], false],
      [4, [[4, false]], false],
      [5, [[5, true]], true],
    ]);
  });

  it("collapses a deleted run of more than 40 words to its first segment until expanded", () => {
    const long = Array.from({ length: 21 }, (_, i) => `w${i}`);
    const deletedAt = "2025-01-01T00:00:00.000Z";
    const rows = [
      segment({ id: 1, start: 0, end: 1 }),
      segment({ id: 2, start: 1, end: 2, words: words(...long), deleted_at: deletedAt }),
      segment({ id: 3, start: 2, end: 3, words: words(...long), deleted_at: deletedAt }),
      segment({ id: 4, start: 3, end: 4 }),
      segment({ id: 5, start: 4, end: 5, words: words(...Array.from({ length: 40 }, (_, i) => `x${i}`)), deleted_at: deletedAt }),
    ];
    const blocks = buildTranscript(rows.filter((r) => !r.deleted_at), rows.filter((r) => r.deleted_at), speakers);
    expect([...collapsedRuns(blocks, new Set())]).toEqual([[2, { ids: [2, 3], words: 42 }]]);
    expect([...hiddenByRuns(blocks, new Set())]).toEqual([3]);
    expect(collapsedRuns(blocks, new Set([2])).size).toBe(0);
    expect(hiddenByRuns(blocks, new Set([2])).size).toBe(0);
  });
});

describe("find in transcript", () => {
  const blocks = buildTranscript(
    [
      segment({ id: 1, start: 0, end: 1, text: "Café and cafe" }),
      segment({ id: 2, start: 5, end: 6, text: "aaaa", track: "mic", diar_label: null }),
      segment({ id: 3, start: 8, end: 9, text: "the CAFE  opens" }),
    ],
    [segment({ id: 4, start: 2, end: 3, text: "cafe deleted", deleted_at: "2025-01-01T00:00:00.000Z" })],
    speakers,
  );

  it("matches case-insensitively, keeps accents, skips deleted text and never overlaps", () => {
    expect(findMatches(blocks, "cafe")).toEqual([
      { segmentId: 1, start: 9, end: 13, index: 0 },
      { segmentId: 3, start: 4, end: 8, index: 1 },
    ]);
    expect(findMatches(blocks, "CAFÉ").map((m) => m.segmentId)).toEqual([1]);
    expect(findMatches(blocks, "aa").filter((m) => m.segmentId === 2).map((m) => [m.start, m.end])).toEqual([
      [0, 2],
      [2, 4],
    ]);
    expect(findMatches(blocks, "  ")).toEqual([{ segmentId: 3, start: 8, end: 10, index: 0 }]);
    expect(findMatches(blocks, "")).toEqual([]);
    // Decomposed input finds the composed letter.
    expect(findMatches(blocks, "cafe\u0301").map((m) => m.segmentId)).toEqual([1]);
  });

  // Text as other tools and recognizers write it: folding that changes lengths, characters
  // past U+FFFF, emoji sequences, scripts whose letters join into one character, and words
  // shown with other spacing than the stored text. Each case lists what is marked.
  it.each([
    ["a dotted capital I before the match", { text: "Ayşe İnce ile kahve" }, "kahve", ["kahve"]],
    ["a dotted capital I found by its plain letter", { text: "İstanbul ve İzmir" }, "izmir", ["İzmir"]],
    ["sharp s against double s", { text: "Straße und STRASSE" }, "strasse", ["Straße", "STRASSE"]],
    ["capital sharp s", { text: "STRAẞE" }, "straße", ["STRAẞE"]],
    ["no match inside a sharp s", { text: "Straße" }, "se", []],
    ["a final sigma as typed inside a word", { text: "ΟΔΟΣΑ και οδός" }, "ΟΔΟΣ", ["ΟΔΟΣ"]],
    ["a decomposed accent in the stored text", { text: "Cafe\u0301 au lait" }, "lait", ["lait"]],
    ["a Han character past U+FFFF", { text: "𠀋𠀋好 ok" }, "好", ["好"]],
    ["a flag, not two flags read across", { text: "🇩🇪🇪🇸 flags" }, "🇪🇪", []],
    ["a flag after another", { text: "🇩🇪🇪🇸 flags" }, "🇪🇸", ["🇪🇸"]],
    ["an emoji with its skin tone", { text: "👩‍👩‍👧 family 👍🏽 ok" }, "👍", ["👍🏽"]],
    ["a word after a family emoji", { text: "👩‍👩‍👧 family 👍🏽 ok" }, "ok", ["ok"]],
    ["a Devanagari prefix takes its whole last syllable", { text: "किताब पढ़ो" }, "कित", ["किता"]],
    ["Hebrew", { text: "שלום עולם" }, "עולם", ["עולם"]],
    ["full-width letters", { text: "ＡＢＣ abc" }, "ａｂｃ", ["ＡＢＣ"]],
    ["words shown closer than stored", { text: "Well , cafe", words: words("Well", ",", "cafe") }, "cafe", ["cafe"]],
    ["Chinese words shown with a space", { text: "会议记录", words: words("会议", "记录") }, "记录", ["记录"]],
    // "ß" folds one unit longer and the ideograph one shorter: the whole text folds to its own length.
    ["a compatibility ideograph after a sharp s", { text: "Straße \u{2F800}" }, "\u4E3D", ["\u{2F800}"]],
  ])("marks %s", (_name, fields, query, marked) => {
    const [block] = buildTranscript([segment({ start: 0, end: 1, ...fields })], [], speakers);
    const shown = block.segments[0].display.text;
    expect(findMatches([block], query).map((match) => shown.slice(match.start, match.end))).toEqual(marked);
  });

  // Text is read a code point at a time where the segmenter keeps every code point apart;
  // either way the characters are the segmenter's. Each case says whether the text lines up
  // with its fold unit for unit (so it is read the quick way).
  const segmenter = new Intl.Segmenter(undefined, { granularity: "grapheme" });
  it.each([
    ["English", "Budget review at ten, then lunch.", true],
    ["Chinese past U+FFFF", "𠀋𠀋好 ok", true],
    ["Hangul syllables", "회의 기록", true],
    ["a dotted capital I", "İstanbul", true],
    ["a sharp s", "Straße und Größe", false],
    ["a sharp s and a compatibility ideograph", "ß\u{2F800}x", false],
    ["a decomposed accent", "Cafe\u0301 au lait", false],
    ["Hangul jamo", "\u1100\u1161\u11A8 \u1100", false],
    ["a Hangul syllable and a final jamo", "\uAC00\u11A8", false],
    ["Thai with SARA AM", "น้ำ ทำงาน", false],
    ["Lao SARA AM", "ຄຳ", false],
    ["Devanagari with a virama", "क्षत्रिय किताब", false],
    ["an emoji ZWJ sequence", "👩‍👩‍👧 ok", false],
    ["a skin tone", "👍🏽", false],
    ["flags and a lone regional indicator", "🇩🇪🇪🇸🇫", false],
    ["keycaps", "1️⃣ #️⃣", false],
    ["a tag sequence", "🏴󠁧󠁢󠁳󠁣󠁴󠁿 Scotland", false],
    ["a variation selector", "☺︎ ❤️", false],
    ["a prefixed Arabic number sign", "\u0600\u0661\u0662", false],
    ["a Malayalam dot reph", "\u0D4E\u0D15", false],
    ["a Zanabazar Square cluster-initial ra", "\u{11A3A}\u{11A0B}", null],
    ["Kirat Rai vowel signs", "\u{16D43}\u{16D63}\u{16D67}", null],
    ["CR LF", "one\r\ntwo", false],
    ["a lone surrogate", "a\uD800b", null],
  ])("folds %s by the characters the segmenter reads", (_name, text, quick) => {
    const expected = { text: "", starts: { folded: [] as number[], shown: [] as number[] } };
    for (const { segment, index } of segmenter.segment(text)) {
      expected.starts.folded.push(expected.text.length);
      expected.starts.shown.push(index);
      expected.text += searchFold(segment);
    }
    expected.starts.folded.push(expected.text.length);
    expected.starts.shown.push(text.length);
    const folded = foldForFind(text);
    expect(folded.text).toBe(expected.text);
    if (folded.starts === null) expect(expected.starts.folded).toEqual(expected.starts.shown);
    else expect(folded.starts).toEqual(expected.starts);
    // Where a character may stand alone or join, by the engine's Unicode version, either holds.
    if (quick !== null) expect(folded.starts === null).toBe(quick);
  });

  it.each([
    ["next", findNext, 0, 3, 1],
    ["next wraps", findNext, 2, 3, 0],
    ["next without current goes first", findNext, -1, 3, 0],
    ["previous wraps", findPrevious, 0, 3, 2],
    ["previous without current goes last", findPrevious, -1, 3, 2],
    ["nothing to move to", findNext, -1, 0, -1],
  ])("%s", (_name, move, current, count, expected) => {
    expect(move(current, count)).toBe(expected);
  });

  it("cuts a match spanning two words into one mark per word, leaving the gap unmarked", () => {
    const display = spaceWords(["good", "morning", "all"]);
    const match = { segmentId: 1, start: 2, end: 8, index: 4 }; // "od mor"
    const perWord = display.starts.map((start, i) => marksWithin([match], start, start + ["good", "morning", "all"][i].length));
    expect(perWord).toEqual([[{ start: 2, end: 4, index: 4 }], [{ start: 0, end: 3, index: 4 }], []]);
  });
});
