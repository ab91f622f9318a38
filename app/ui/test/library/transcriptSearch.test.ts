// Transcript search over the full-text index: hits per meeting, newest first, each with up
// to two snippets even when its matches lie beyond the first answer's 200 rows.
import { describe, expect, it } from "vitest";
import { searchTranscripts } from "../../src/meetings-view/TranscriptSearch";
import { addMeeting, addSegment } from "./support/rows";
import { useLibrary } from "./support/library";

const library = useLibrary();

describe("searchTranscripts", () => {
  it("gives every meeting its first two snippets, also past the first 200 matching rows", async () => {
    const { raw, db } = library();
    const older = addMeeting(raw, { title: "Older", started_at: "2025-03-01T09:00:00.000Z" });
    const single = addMeeting(raw, { title: "Single", started_at: "2025-03-02T09:00:00.000Z" });
    const newest = addMeeting(raw, { title: "Newest", started_at: "2025-03-03T09:00:00.000Z" });
    for (let i = 0; i < 210; i++) addSegment(raw, newest, "mic", i * 2, i * 2 + 1, `budget line ${i}`);
    addSegment(raw, older, "mic", 30, 31, "the budget covers it");
    addSegment(raw, older, "mic", 10, 11, "a budget first");
    addSegment(raw, older, "mic", 50, 51, "budget third");
    addSegment(raw, single, "mic", 7, 8, "one budget here");
    const hits = await searchTranscripts(db, "budget*", () => true);
    expect(hits?.map((hit) => [hit.title, hit.hitCount, hit.snippets.map((snippet) => snippet.start)])).toEqual([
      ["Newest", 210, [0, 2]],
      ["Single", 1, [7]],
      ["Older", 3, [10, 30]],
    ]);
    expect(hits?.[2].snippets[0].snippet).toBe("a <b>budget</b> first");
  });

  it("answers nothing once the search is superseded", async () => {
    const { raw, db } = library();
    addSegment(raw, addMeeting(raw), "mic", 0, 1, "budget");
    expect(await searchTranscripts(db, "budget*", () => false)).toBeNull();
  });
});
