// The dictionary: matching rules, validation, files, and replay over stored transcripts.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { applyDictionary, compileRules, validateRules, type RuleInput } from "../../src/dictionary/DictionaryRules";
import { exportDictionary, importDictionary, parseDictionaryFile, serializeDictionary } from "../../src/dictionary/DictionaryFiles";
import { deleteRule, listRules, replaceRules, saveRule } from "../../src/dictionary/DictionaryStore";
import type { Word } from "../../src/meetings/Words";
import { useLibrary } from "./support/library";
import { addMeeting, addSegment, rows, wordsOf } from "./support/rows";

const library = useLibrary();
const apply = (text: string, rules: RuleInput[], words: Word[] = wordsOf(text, 0, 10)) =>
  applyDictionary(text, words, compileRules(rules));

describe("applying rules", () => {
  const teh = [{ source: "teh", replacement: "the" }];
  it.each([
    ["Teh cat", teh, "The cat", 1],
    ["TEH cat", teh, "The cat", 1],
    ["teh cat", teh, "the cat", 1],
    ["we use KUBERNETES daily", [{ source: "kubernetes", replacement: "K8s" }], "we use K8s daily", 1],
    ["flights to tehran", teh, "flights to tehran", 0],
    ["xteh 3teh _teh", teh, "xteh 3teh _teh", 0],
    ["(teh), teh!", teh, "(the), the!", 2],
    [
      "new york city",
      [
        { source: "new", replacement: "novel" },
        { source: "new york", replacement: "New York" },
      ],
      "New York city",
      1,
    ],
    [
      "ab here",
      [
        { source: "ab", replacement: "second" },
        { source: "aa", replacement: "first" },
        { source: "aB", replacement: "x" },
      ],
      "second here",
      1,
    ],
    ["Café au lait", [{ source: "CAFÉ", replacement: "coffee" }], "Coffee au lait", 1],
    // Emoji and flags are replaced whole or not at all: never a part of one character.
    ["great 👍 and 👍🏽", [{ source: "👍", replacement: "thumbs up" }], "great thumbs up and 👍🏽", 1],
    ["we 👩‍👩‍👧 and 👩", [{ source: "👩", replacement: "woman" }], "we 👩‍👩‍👧 and woman", 1],
    ["🇦🇩🇪🇸 🇩🇪", [{ source: "🇩🇪", replacement: "Germany" }], "🇦🇩🇪🇸 Germany", 1],
  ])("%j gives %j", (text, rules, expected, count) => {
    if (rules.length === 3) {
      // Sources that fold alike are refused before they can compete.
      expect(() => compileRules(rules)).toThrow("Dictionary sources must be unique.");
      rules = rules.slice(0, 2);
    }
    const result = apply(text, rules);
    expect([result.text, result.replacements]).toEqual([expected, count]);
  });

  it("turns the words a match covers into one timed word", () => {
    const words = [
      { w: "new", s: 1, e: 1.4 },
      { w: "york", s: 1.5, e: 2 },
      { w: "today", s: 2.1, e: 2.5 },
    ];
    expect(apply("new york today", [{ source: "new york", replacement: "New York" }], words).words).toEqual([
      { w: "New York", s: 1, e: 2 },
      { w: "today", s: 2.1, e: 2.5 },
    ]);
    const split = apply("gonna go", [{ source: "gonna", replacement: "going to" }], [
      { w: "gonna", s: 0, e: 1 },
      { w: "go", s: 1, e: 2 },
    ]);
    expect(split.words).toEqual([
      { w: "going to", s: 0, e: 1 },
      { w: "go", s: 1, e: 2 },
    ]);
  });

  it("a match only in the punctuation between words changes the text, not the words", () => {
    const words = [
      { w: "rock", s: 0, e: 1 },
      { w: "roll", s: 1, e: 2 },
    ];
    const result = apply("rock & roll", [{ source: "&", replacement: "and" }], words);
    expect(result.text).toBe("rock and roll");
    expect(result.words).toEqual(words);
  });

  it.each([
    [[{ source: "  ", replacement: "x" }], "Source cannot be blank."],
    [[{ source: "a\tb", replacement: "x" }], "Source cannot contain tabs or newlines."],
    [[{ source: "é".repeat(501), replacement: "x" }], "Source cannot exceed 500 graphemes."],
    [[{ source: "a", replacement: "" }], "Replacement cannot be blank."],
    [[{ source: "a", replacement: "b\nc" }], "Replacement cannot contain tabs or newlines."],
    [[{ source: "ab", replacement: "x".repeat(81) }], "Replacement is too large for its source."],
    [
      [
        { source: "Straße", replacement: "x" },
        { source: "straße", replacement: "y" },
      ],
      "Dictionary sources must be unique.",
    ],
  ])("refuses %j: %s", (rules, message) => {
    expect(() => validateRules(rules)).toThrow(message);
  });

  it("counts graphemes, not code points, and trims both texts", () => {
    const family = "👨‍👩‍👧";
    expect(validateRules([{ source: ` ${family.repeat(500)} `, replacement: " y " }])).toEqual([
      { source: family.repeat(500), replacement: "y" },
    ]);
  });
});

describe("dictionary files", () => {
  it.each([
    ["# Tolvek dictionary v1\r\nteh\tthe\r\n\r\nrecieve\treceive\r\n", [["teh", "the"], ["recieve", "receive"]]],
    ['  {"version": 2, "rules": [{"from": "teh", "to": "the", "note": 1}]}', [["teh", "the"]]],
  ])("reads %j", (text, expected) => {
    expect(parseDictionaryFile(text).map((rule) => [rule.source, rule.replacement])).toEqual(expected);
  });

  it.each([
    ["# Tolvek dictionary v1\nteh\tthe\n   \n", "Invalid dictionary rule on line 3: expected one tab."],
    ["# Tolvek dictionary v1\na\tb\tc\n", "Invalid dictionary rule on line 2: expected one tab."],
    ["# Tolvek dictionary v1 (old)\n", "Dictionary file must start with # Tolvek dictionary v1."],
    ["teh\tthe\n", "Dictionary file must start with # Tolvek dictionary v1 or JSON v2."],
    ["{ nope", "Invalid dictionary JSON: "],
    ["{}", "Dictionary JSON must have version 2."],
    ['{"version": "2", "rules": []}', "Dictionary JSON must have version 2."],
    ['{"version": 2}', "Dictionary JSON key 'rules' must be an array."],
    ['{"version": 2, "rules": [3]}', "Invalid dictionary entry at rules[0]."],
    ['{"version": 2, "rules": [{"from": "a", "to": "b"}, {"to": "b"}]}', "Invalid dictionary entry at rules[1].from."],
    ['{"version": 2, "rules": [{"from": "a", "to": null}]}', "Invalid dictionary entry at rules[0].to."],
  ])("refuses %j", (text, message) => {
    expect(() => parseDictionaryFile(text)).toThrow(message);
  });

  it("refuses more than 5,000 rules", () => {
    const lines = Array.from({ length: 5001 }, (_, i) => `w${i}\tx${i}`);
    expect(() => parseDictionaryFile(["# Tolvek dictionary v1", ...lines].join("\n"))).toThrow(
      "The dictionary cannot contain more than 5,000 rules.",
    );
  });

  it("writes rules sorted by folded source, then replacement", () => {
    expect(
      serializeDictionary([
        { source: "Zeta", replacement: "z" },
        { source: "alpha", replacement: "A" },
      ]),
    ).toBe('{\n  "version": 2,\n  "rules": [\n    {\n      "from": "alpha",\n      "to": "A"\n    },\n    {\n      "from": "Zeta",\n      "to": "z"\n    }\n  ]\n}\n');
  });
});

describe("replay over stored transcripts", () => {
  it("adding, changing and deleting a rule re-derives the affected segments only", async () => {
    const { raw } = library();
    const ready = addMeeting(raw);
    const failed = addMeeting(raw, { status: "error" });
    const plain = addSegment(raw, ready, "system", 0, 2, "teh plan is ready");
    const manual = addSegment(raw, ready, "mic", 2, 4, "teh manual one", {
      manual_text: "teh manual one",
      manual_words: JSON.stringify(wordsOf("teh manual one", 2, 4)),
    });
    addSegment(raw, failed, "system", 0, 1, "TEH other", { deleted_at: "x" });
    addSegment(raw, failed, "system", 1, 2, "unrelated");
    const before = rows<{ updated_at: string }>(raw, "SELECT updated_at FROM meetings ORDER BY id");

    const added = await saveRule({ source: " teh ", replacement: "the" });
    expect(added).toEqual({ words: 2, segments: 2, meetings: 2, readyIds: [ready] });
    expect(rows(raw, "SELECT text, dictionary_replacements AS n FROM segments ORDER BY id")).toEqual([
      { text: "the plan is ready", n: 1 },
      { text: "teh manual one", n: 0 },
      { text: "The other", n: 1 },
      { text: "unrelated", n: 0 },
    ]);
    const after = rows<{ updated_at: string }>(raw, "SELECT updated_at FROM meetings ORDER BY id");
    expect(after.every((row, i) => row.updated_at > before[i].updated_at)).toBe(true);

    const [rule] = await listRules();
    expect(rule).toMatchObject({ source: "teh", replacement: "the", normalizedSource: "teh" });
    expect(await saveRule({ source: "teh", replacement: "THE" }, rule.id)).toMatchObject({ segments: 2 });
    expect(rows(raw, "SELECT text FROM segments WHERE id = ?", plain)).toEqual([{ text: "THE plan is ready" }]);

    await expect(saveRule({ source: "TEH", replacement: "x" })).rejects.toThrow("Dictionary sources must be unique.");
    expect(await deleteRule(rule.id)).toEqual({ words: 0, segments: 2, meetings: 2, readyIds: [ready] });
    expect(rows(raw, "SELECT text, words = raw_words AS raw, dictionary_replacements AS n FROM segments WHERE id = ?", plain)).toEqual([
      { text: "teh plan is ready", raw: 1, n: 0 },
    ]);
    expect(rows(raw, "SELECT text FROM segments WHERE id = ?", manual)).toEqual([{ text: "teh manual one" }]);
    await expect(deleteRule(rule.id)).rejects.toThrow("Dictionary rule no longer exists.");
    await expect(saveRule({ source: "a", replacement: "b" }, 999)).rejects.toThrow("Dictionary rule no longer exists.");
  });

  // A guard against a hang, not a speed check: bench/library replays this library with goals
  // (dictionary_new_rule_targeted_replay, dictionary_import_full_replay). Under the
  // sanitizers on a loaded machine the replay of 20,000 segments can take over a minute.
  it("replays a generated library of 20,000 segments, targeted and in full", { timeout: 300_000 }, async () => {
    const { raw } = library();
    const common = ["budget", "review", "ship", "plan", "numbers", "team", "call", "later"];
    const rare = ["teh", "Teh", "kubernetes", "roadmap"];
    const insert = raw.prepare(
      "INSERT INTO segments (meeting_id, track, start, end, text, words, raw_text, raw_words, assignment) VALUES (?, 'system', ?, ?, ?, ?, ?, ?, 'unassigned')",
    );
    let expectedTeh = 0;
    let expectedSegments = 0;
    raw.transaction(() => {
      for (let m = 0; m < 100; m++) {
        const meeting = addMeeting(raw, { status: m % 10 === 0 ? "error" : "ready" });
        for (let i = 0; i < 200; i++) {
          const n = m * 200 + i;
          const tokens = [0, 1, 2, 3, 4].map((k) => common[(n * 7 + k * 3 + (n >> 3)) % common.length]);
          if (n % 9 === 0) tokens[n % 5] = rare[(n / 9) % rare.length];
          if (n % 23 === 0) tokens[(n + 2) % 5] = "teh";
          const text = tokens.join(" ");
          const count = text.split(" ").filter((word) => word.toLowerCase() === "teh").length;
          expectedTeh += count;
          if (count > 0) expectedSegments++;
          const words = JSON.stringify(wordsOf(text, i * 5, i * 5 + 4));
          insert.run(meeting, i * 5, i * 5 + 4, text, words, text, words);
        }
      }
    })();
    expect(rows(raw, "SELECT count(*) AS n FROM segments")).toEqual([{ n: 20_000 }]);

    const phases = new Set<string>();
    const targeted = await saveRule({ source: "teh", replacement: "the" }, undefined, (_done, _total, phase) => phases.add(phase));
    expect(phases).toEqual(new Set(["scan", "replay"]));
    expect(targeted).toMatchObject({ words: expectedTeh, segments: expectedSegments });
    expect(rows(raw, "SELECT sum(dictionary_replacements) AS n FROM segments")).toEqual([{ n: expectedTeh }]);
    expect(rows(raw, "SELECT count(*) AS n FROM segments WHERE text LIKE '%teh%' COLLATE BINARY")).toEqual([{ n: 0 }]);

    // The import path: every rule replaced, the library re-derived meeting by meeting.
    const progress: Array<[number, number]> = [];
    const full = await replaceRules(
      [
        { source: "kubernetes", replacement: "K8s" },
        { source: "roadmap", replacement: "road map" },
      ],
      (done, total) => progress.push([done, total]),
    );
    expect(progress[0]).toEqual([0, 100]);
    expect(progress[progress.length - 1]).toEqual([100, 100]);
    expect(full.meetings).toBe(100);
    expect(full.readyIds).toHaveLength(90);
    expect(rows(raw, "SELECT count(*) AS n FROM segments WHERE text LIKE '%teh%'")).not.toEqual([{ n: 0 }]);
    expect(rows(raw, "SELECT count(*) AS n FROM segments WHERE text LIKE '%kubernetes%'")).toEqual([{ n: 0 }]);
    expect(rows(raw, "SELECT count(*) AS n FROM segment_search WHERE segment_search MATCH 'K8s'")).not.toEqual([{ n: 0 }]);
    expect((await listRules()).map((rule) => rule.source)).toEqual(["kubernetes", "roadmap"]);
  });

  it("exports and imports through the export directory, counting what changes", async () => {
    const { raw, host } = library();
    const meeting = addMeeting(raw);
    addSegment(raw, meeting, "system", 0, 2, "teh recieve");
    await saveRule({ source: "teh", replacement: "the" });
    await saveRule({ source: "old", replacement: "new" });
    const exported = await exportDictionary();
    expect(exported).toEqual({ path: join(host.bases.document, "Tolvek", "dictionary.json"), count: 2 });
    expect(JSON.parse(readFileSync(exported.path, "utf8")).rules).toEqual([
      { from: "old", to: "new" },
      { from: "teh", to: "the" },
    ]);
    writeFileSync(
      exported.path,
      JSON.stringify({ version: 2, rules: [{ from: "TEH", to: "the" }, { from: "old", to: "newer" }, { from: "recieve", to: "receive" }] }),
    );
    const imported = await importDictionary();
    expect(imported).toMatchObject({ imported: 3, added: 1, updated: 1, unchanged: 1 });
    expect(imported.replay).toMatchObject({ segments: 1, meetings: 1, readyIds: [meeting] });
    expect(rows(raw, "SELECT text FROM segments")).toEqual([{ text: "the receive" }]);
  });

  it.each([
    ["dictionary.json", "utf8", '{"version": 2, "rules": [{"from": "teh", "to": "the"}]}'],
    ["dictionary.txt", "utf8", "# Tolvek dictionary v1\r\nteh\tthe\r\n"],
    ["dictionary.txt", "utf16le", "# Tolvek dictionary v1\r\nteh\tthe\r\n"],
  ] as const)("imports a %s in %s that an editor saved with a byte order mark", async (name, encoding, text) => {
    const { host } = library();
    const directory = join(host.bases.document, "Tolvek");
    mkdirSync(directory, { recursive: true });
    writeFileSync(join(directory, name), Buffer.from(`\uFEFF${text}`, encoding));
    expect(await importDictionary()).toMatchObject({ path: join(directory, name), imported: 1, added: 1 });
    expect((await listRules()).map((rule) => [rule.source, rule.replacement])).toEqual([["teh", "the"]]);
  });
});
