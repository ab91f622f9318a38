// Transcript search over the full-text index: hits per meeting, newest first, each with up
// to two snippets even when its matches lie beyond the first answer's 200 rows.
import { describe, expect, it } from "vitest";
import { searchTranscripts } from "../../src/meetings/list/TranscriptSearch";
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

  it("shows the hits first and makes every meeting's snippets in one more query", async () => {
    const { raw, db, host } = library();
    // A long meeting fills the first 200 matching rows; 40 older meetings match once each.
    const long = addMeeting(raw, { title: "Three hours", started_at: "2025-03-09T09:00:00.000Z" });
    for (let i = 0; i < 260; i++) addSegment(raw, long, "mic", 2 + i * 2, 3 + i * 2, `budget line ${i}`);
    addSegment(raw, long, "mic", 0, 1, "the hidden budget", { deleted_at: "2025-03-09T10:00:00.000Z" });
    for (let m = 0; m < 40; m++) {
      const id = addMeeting(raw, { title: `Meeting ${m}`, started_at: `2025-02-${String(m % 28 + 1).padStart(2, "0")}T${String(10 + Math.floor(m / 28)).padStart(2, "0")}:00:00.000Z` });
      addSegment(raw, id, "system", 5, 6, `our budget ${m}`);
    }
    const selects: string[] = [];
    const select = host.commands.get("sql.select")!;
    host.commands.set("sql.select", (call) => {
      selects.push(String(call.args.query));
      return select(call);
    });
    let early: Array<{ title: string; snippets: number }> | null = null;
    let queriesAtHits = 0;
    const hits = await searchTranscripts(db, "budget*", () => true, (first) => {
      early = first.map((hit) => ({ title: hit.title, snippets: hit.snippets.length }));
      queriesAtHits = selects.length;
    });
    expect(queriesAtHits).toBe(1);
    expect(selects).toHaveLength(2);
    expect(early).toHaveLength(41);
    expect(early![0]).toEqual({ title: "Three hours", snippets: 0 });
    expect(hits).toHaveLength(41);
    expect(hits![0].snippets.map((snippet) => [snippet.start, snippet.snippet])).toEqual([
      [2, "<b>budget</b> line 0"],
      [4, "<b>budget</b> line 1"],
    ]);
    expect(hits!.slice(1).every((hit) => hit.snippets.length === 1 && hit.snippets[0].snippet.startsWith("our <b>budget</b>"))).toBe(true);
  });

  it("answers nothing once the search is superseded", async () => {
    const { raw, db } = library();
    addSegment(raw, addMeeting(raw), "mic", 0, 1, "budget");
    expect(await searchTranscripts(db, "budget*", () => false)).toBeNull();
  });
});
