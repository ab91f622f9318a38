// Transcript search over the full-text index: hits per meeting, newest first, each with up
// to two snippets even when its matches lie beyond the first answer's 200 rows.
import { describe, expect, it } from "vitest";
import { buildTranscriptQuery, RECENT_MEETINGS, searchTranscripts, type SnippetRow } from "../../src/meetings/list/TranscriptSearch";
import { addMeeting, addSegment } from "./support/rows";
import { useLibrary } from "./support/library";

const library = useLibrary();

/** A snippet as the list shows it, its marked pieces in brackets. */
const shown = (snippet: SnippetRow): string => snippet.pieces.map((piece) => (piece.marked ? `[${piece.text}]` : piece.text)).join("");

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
    expect(shown(hits![2].snippets[0])).toBe("a [budget] first");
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
    expect(hits![0].snippets.map((snippet) => [snippet.start, shown(snippet)])).toEqual([
      [2, "[budget] line 0"],
      [4, "[budget] line 1"],
    ]);
    expect(hits!.slice(1).every((hit) => hit.snippets.length === 1 && shown(hit.snippets[0]).startsWith("our [budget]"))).toBe(true);
  });

  // Text that looks like markup is text: only the index's own marks are matches.
  it.each([
    { text: "use the <b> tag to make walrus text bold", query: "walrus*", expected: "use the <b> tag to make [walrus] text bold" },
    { text: "close it with </b> before the walrus", query: "walrus*", expected: "close it with </b> before the [walrus]" },
    { text: "<b>walrus</b> and <mark>walrus</mark>", query: "walrus*", expected: "<b>[walrus]</b> and <mark>[walrus]</mark>" },
    { text: "a <script>alert(1)</script> walrus & co", query: "walrus*", expected: "a <script>alert(1)</script> [walrus] & co" },
    { text: "« walrus » and walruses…", query: "walrus*", expected: "« [walrus] » and [walruses]…" },
    // A control character that is one of the marks: the text as it is, without marks.
    { text: "odd \u0002 walrus \u0003 text", query: "walrus*", expected: "odd  walrus  text" },
  ])("shows $text with only its matches marked", async ({ text, query, expected }) => {
    const { raw, db } = library();
    const meeting = addMeeting(raw, { title: "Markup", started_at: "2025-03-01T09:00:00.000Z" });
    addSegment(raw, meeting, "mic", 3, 4, text);
    const hits = await searchTranscripts(db, query, () => true);
    expect(hits?.[0].snippets.map(shown)).toEqual([expected]);
  });

  // The whole-library answer, written plainly, that the quicker queries must always give.
  const plainHits = `SELECT m.id AS meeting_id, COUNT(DISTINCT s.id) AS hit_count, MIN(s.start) AS first_hit_at
    FROM segment_search AS search
    JOIN segments AS s ON s.id = search.rowid
    JOIN meetings AS m ON m.id = s.meeting_id
    WHERE segment_search MATCH $1 AND s.deleted_at IS NULL AND m.status = 'ready'
    GROUP BY m.id, m.title, m.started_at
    ORDER BY m.started_at DESC, m.id DESC
    LIMIT 50`;

  // Meetings older than the newest RECENT_MEETINGS get their segments first (lowest ids) in
  // "old first", last in "new first", so the newest meetings' segments lie on either side.
  // The words that match begin alike ("bu…"); "abuse" and "plans" hold the same letters elsewhere.
  const matchingWords = ["budget", "build", "busy"];
  it.each([
    { name: "a word in every meeting, old first", query: "budget*", matching: () => true, order: "old first", queries: 2 },
    { name: "a word in every meeting, new first", query: "budget*", matching: () => true, order: "new first", queries: 2 },
    { name: "a word only in old meetings", query: "budget*", matching: (age: number) => age >= RECENT_MEETINGS + 10, order: "old first", queries: 3 },
    { name: "a word in a few new and some old meetings", query: "budget*", matching: (age: number) => age % 9 === 0, order: "new first", queries: 3 },
    // No hits: the newest meetings' answer is empty, so the whole library is asked; no snippets.
    { name: "a word in no meeting", query: "budget*", matching: () => false, order: "old first", queries: 2 },
    // Prefixes read the index's own doclists of short prefixes, newest segment first.
    { name: "a two-letter prefix of several words, old first", query: "bu*", matching: () => true, order: "old first", queries: 2 },
    { name: "a two-letter prefix of several words, new first", query: "bu*", matching: () => true, order: "new first", queries: 2 },
    { name: "a three-letter prefix in a few new and some old meetings", query: "bud*", matching: (age: number) => age % 9 === 0, order: "new first", queries: 3 },
    { name: "a two-letter prefix only in old meetings", query: "bu*", matching: (age: number) => age >= RECENT_MEETINGS + 10, order: "new first", queries: 3 },
    { name: "a one-letter prefix after a word", query: '"our" AND b*', matching: (age: number) => age % 4 === 1, order: "old first", queries: 2 },
  ])("lists the same hits as a plain search of the whole library: $name", async ({ query, matching, order, queries }) => {
    const { raw, db, host } = library();
    const total = RECENT_MEETINGS + 60;
    const ids: number[] = [];
    for (let age = 0; age < total; age++) {
      const day = new Date(Date.UTC(2025, 0, 1) - age * 3_600_000).toISOString();
      // Every twentieth meeting is not ready: its hits never count.
      ids.push(addMeeting(raw, { title: `Meeting ${age}`, started_at: day, status: age % 20 === 7 ? "processing" : "ready" }));
    }
    const ages = [...ids.keys()];
    for (const age of order === "old first" ? ages.reverse() : ages) {
      const word = matching(age) ? matchingWords[age % matchingWords.length] : age % 2 === 0 ? "plans" : "abuse";
      addSegment(raw, ids[age], "mic", 4, 5, `our ${word} now`);
      addSegment(raw, ids[age], "system", 1, 2, `early ${word}`, { deleted_at: age % 3 === 0 ? "2025-01-02T00:00:00.000Z" : null });
    }
    const selects: string[] = [];
    const select = host.commands.get("sql.select")!;
    host.commands.set("sql.select", (call) => {
      selects.push(String(call.args.query));
      return select(call);
    });
    const hits = await searchTranscripts(db, query, () => true);
    const expected = raw.prepare(plainHits).all({ 1: query }) as Array<{ meeting_id: number; hit_count: number; first_hit_at: number }>;
    expect(hits?.map((hit) => [hit.meetingId, hit.hitCount, hit.firstHitAt])).toEqual(expected.map((hit) => [hit.meeting_id, hit.hit_count, hit.first_hit_at]));
    expect(hits?.every((hit) => hit.snippets.length === Math.min(2, hit.hitCount) && hit.snippets[0].start === hit.firstHitAt)).toBe(true);
    expect(selects).toHaveLength(queries);
  });

  // What users type, run against lines as recognizers, the sqlite3 tool or another editor
  // store them: composed or decomposed accents, scripts whose vowel signs are marks, text
  // that holds the index's own syntax, and a whole paragraph pasted into the field.
  const pasted = Array.from({ length: 5000 }, (_, i) => `w${i}`).join(" ");
  const lines: Record<string, string> = {
    composed: "the résumé was sent",
    decomposed: "the re\u0301sume\u0301 came back",
    hindi: "हिन्दी भाषा का पाठ",
    budget: "our budget plans (draft) are NOT final: see 50% and a_b",
    conjunctions: "rock and roll or not",
    paragraph: pasted,
  };
  it.each([
    { typed: "résumé", found: ["composed", "decomposed"] },
    { typed: "re\u0301sume\u0301", found: ["composed", "decomposed"] },
    { typed: "resume", found: ["composed", "decomposed"] },
    { typed: "RÉSU", found: ["composed", "decomposed"] },
    { typed: "the re\u0301sume\u0301 c", found: ["decomposed"] },
    { typed: "हिन्दी", found: ["hindi"] },
    { typed: "भाषा का", found: ["hindi"] },
    { typed: '"budget', found: ["budget"] },
    { typed: 'budget"', found: ["budget"] },
    { typed: "-plans budget", found: ["budget"] },
    { typed: "budget:plans", found: ["budget"] },
    { typed: "^budget", found: ["budget"] },
    { typed: "budget NEAR plans", found: [] },
    { typed: "budget NEAR/2 plans", found: [] },
    { typed: "(draft) NOT", found: ["budget"] },
    { typed: "budget*", found: ["budget"] },
    { typed: "50%", found: ["budget"] },
    { typed: "a_b", found: ["budget"] },
    { typed: "budget __ plans", found: ["budget"] },
    { typed: "rock AND", found: ["conjunctions"] },
    { typed: "roll OR", found: ["conjunctions"] },
    { typed: "NOT", found: ["budget", "conjunctions"] },
    { typed: "budget budget budget", found: ["budget"] },
    { typed: pasted, found: ["paragraph"] },
    { typed: `${pasted} nowhere`, found: [] },
    { typed: '"', found: [] },
    { typed: "   ", found: [] },
    { typed: "", found: [] },
    { typed: "\u0301\u0301", found: [] },
  ])("finds what the user typed, $typed", async ({ typed, found }) => {
    const { raw, db } = library();
    const titles = new Map<number, string>();
    Object.entries(lines).forEach(([title, text], index) => {
      const meeting = addMeeting(raw, { title, started_at: `2025-03-0${index + 1}T09:00:00.000Z` });
      titles.set(meeting, title);
      addSegment(raw, meeting, "mic", 1, 2, text);
    });
    const hits = await searchTranscripts(db, buildTranscriptQuery(typed), () => true);
    expect(hits?.map((hit) => titles.get(hit.meetingId)).sort()).toEqual(found);
  });

  it("answers nothing once the search is superseded", async () => {
    const { raw, db } = library();
    addSegment(raw, addMeeting(raw), "mic", 0, 1, "budget");
    expect(await searchTranscripts(db, "budget*", () => false)).toBeNull();
  });
});
