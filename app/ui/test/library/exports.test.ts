// Meeting folders, the note and transcript.json, on real files in the fake host's folders.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it, vi } from "vitest";

vi.hoisted(() => {
  process.env.TZ = "Europe/Berlin";
});

import { copyTranscript, reexportStale, writeExport } from "../../src/exports/Exports";
import { folderName } from "../../src/exports/FolderNames";
import { escapeMarkdown, transcriptMarkdown } from "../../src/exports/Markdown";
import { discoverMeetingRoots, planFolder, renameFolder } from "../../src/exports/MeetingFolders";
import { frontmatterScalar } from "../../src/exports/NoteFile";
import { createMeeting } from "../../src/meetings/MeetingStore";
import { clipErrorText } from "../../src/meetings/TextClip";
import { saveSettings } from "../../src/settings/SettingsStore";
import { withDefaultCaseLocale } from "../support/userLocale";
import { useLibrary } from "./support/library";
import { addMeeting, addSegment, addSpeaker, rows } from "./support/rows";

const library = useLibrary();
const tolvek = () => join(library().host.bases.document, "Tolvek");

function weeklySync(): number {
  const { raw } = library();
  const meeting = addMeeting(raw, {
    folder: "2025-03-04 - Weekly sync",
    title: "Weekly sync",
    started_at: "2025-03-04T13:05:00.000Z",
    ended_at: "2025-03-04T13:35:30.000Z",
    duration_s: 1830,
    trigger_app: "us.zoom.xos",
    model_id_asr: "asr-1",
    updated_at: "2025-03-04T14:00:00.000Z",
  });
  const dana = addSpeaker(raw, "Dana");
  addSegment(raw, meeting, "mic", 0, 4, "Hello *everyone*");
  addSegment(raw, meeting, "system", 5, 9, "Thanks for joining.", { speaker_id: dana, assignment: "human_confirmed" });
  addSegment(raw, meeting, "system", 10, 12, "Sure_thing <ok>", { diar_label: "SPEAKER_1" });
  addSegment(raw, meeting, "system", 12, 13, "hidden words", { deleted_at: "2025-03-04T14:00:00.000Z" });
  addSegment(raw, meeting, "mic", 12.5, 14, "Let's start.");
  return meeting;
}

const frontmatter = [
  "---",
  "title: Weekly sync",
  "date: 2025-03-04",
  'start_time: "14:05"',
  'end_time: "14:35"',
  "duration_min: 31",
  "app: zoom",
  "attendees:",
  "  - Me",
  "  - Dana",
  "  - SPEAKER_1",
  'audio_folder: "~/Documents/Tolvek/2025-03-04 - Weekly sync"',
];
const transcript = [
  "**[00:00:00] Me:** Hello \\*everyone\\*",
  "**[00:00:05] Dana:** Thanks for joining.",
  "**[00:00:10] SPEAKER\\_1:** Sure\\_thing \\<ok\\>",
  "**[00:00:12] Me:** Let's start.",
];

describe("writeExport", () => {
  it("writes a new note and transcript.json", async () => {
    const id = weeklySync();
    const { markdownPath, jsonPath } = await writeExport(id);
    expect(markdownPath).toBe(join(tolvek(), "2025-03-04 - Weekly sync", "2025-03-04 - Weekly sync.md"));
    expect(readFileSync(markdownPath, "utf8")).toBe(
      [
        ...frontmatter,
        "status: unprocessed",
        "---",
        "",
        "# Weekly sync",
        "",
        "## Summary",
        "<!-- claude:summary:start -->",
        "<!-- claude:summary:end -->",
        "",
        "## Action Items",
        "<!-- claude:actions:start -->",
        "<!-- claude:actions:end -->",
        "",
        "## Transcript",
        "<!-- tolvek:transcript:start -->",
        ...transcript,
        "<!-- tolvek:transcript:end -->",
        "",
      ].join("\n"),
    );
    const json = JSON.parse(readFileSync(jsonPath, "utf8"));
    expect(readFileSync(jsonPath, "utf8").endsWith("}\n")).toBe(true);
    expect(json.meeting).toEqual({
      id,
      folder: "2025-03-04 - Weekly sync",
      title: "Weekly sync",
      started_at: "2025-03-04T13:05:00.000Z",
      ended_at: "2025-03-04T13:35:30.000Z",
      duration_s: 1830,
      trigger_app: "us.zoom.xos",
      model_id_asr: "asr-1",
      model_id_diar: null,
    });
    expect(json.speakers).toEqual([
      { id: 1, name: "Me", track: "mic" },
      { id: 2, name: "Dana" },
    ]);
    expect(json.turns.map((turn: { speaker: string; text: string }) => [turn.speaker, turn.text])).toEqual([
      ["Me", "Hello *everyone*"],
      ["Dana", "Thanks for joining."],
      ["SPEAKER_1", "Sure_thing <ok>"],
      ["Me", "Let's start."],
    ]);
    expect(json.turns[0].words).toEqual([
      { w: "Hello", s: 0, e: 2 },
      { w: "*everyone*", s: 2, e: 4 },
    ]);
    expect(Object.keys(json.turns[0])).toEqual(["id", "track", "speaker_id", "speaker", "start", "end", "assignment", "confidence", "text", "words"]);
  });

  it.each([
    ["as written", ""],
    ["saved by an editor with a byte order mark", "\uFEFF"],
    ["saved by Notepad as Unicode: UTF-16 with its byte order mark", "utf16le"],
  ])("keeps the user's frontmatter and body, CRLF included, and replaces only its own parts (%s)", async (_name, mark) => {
    const id = weeklySync();
    const folder = join(tolvek(), "2025-03-04 - Weekly sync");
    mkdirSync(folder, { recursive: true });
    const note = [
      "---",
      "title: Old title",
      "tags:",
      "  - work",
      "attendees:",
      "  - Someone",
      "  - Else",
      "",
      "status: reviewed",
      "duration_min: 3",
      "---",
      "My own notes stay.",
      "<!-- tolvek:transcript:start -->",
      "old transcript",
      "<!-- tolvek:transcript:end -->",
      "And the closing words.",
      "",
    ].join("\r\n");
    writeFileSync(join(folder, "2025-03-04 - Weekly sync.md"), mark === "utf16le" ? Buffer.from(`\uFEFF${note}`, "utf16le") : mark + note);
    await writeExport(id);
    // The parts the export writes take the note's CRLF too, so the file keeps one kind of line end.
    expect(readFileSync(join(folder, "2025-03-04 - Weekly sync.md"), "utf8")).toBe(
      [
        ...frontmatter,
        "tags:",
        "  - work",
        "status: reviewed",
        "---",
        "My own notes stay.",
        "<!-- tolvek:transcript:start -->",
        ...transcript,
        "<!-- tolvek:transcript:end -->",
        "And the closing words.",
        "",
      ].join("\r\n"),
    );
  });

  // The note the export wrote, with the user's "status" and "tags" added, as outside tools save
  // it. Each frontmatter is the named tool's output, copied as it wrote it.
  const saved: Array<[string, string, string[], string, string[], string]> = [
    [
      "PyYAML safe_dump with its defaults: keys sorted, list items at the key's indent, non-ASCII escaped",
      "---",
      [
        "app: zoom",
        "attendees:",
        "- Me",
        "- Dana",
        "- SPEAKER_1",
        "audio_folder: ~/Documents/Tolvek/2025-03-04 - Weekly sync",
        "date: 2025-03-04",
        "duration_min: 31",
        "end_time: '14:35'",
        "start_time: '14:05'",
        "status: reviewed",
        "tags:",
        "- work",
        '- "caf\\xE9"',
        "title: Weekly sync",
      ],
      "---",
      ["status: reviewed", "tags:", "- work", '- "caf\\xE9"'],
      "---",
    ],
    [
      "PyYAML safe_dump, sort_keys=False, default_flow_style=None: flow lists",
      "---",
      [
        "title: Weekly sync",
        "date: 2025-03-04",
        "start_time: '14:05'",
        "end_time: '14:35'",
        "duration_min: 31",
        "app: zoom",
        "attendees: [Me, Dana, SPEAKER_1]",
        "audio_folder: ~/Documents/Tolvek/2025-03-04 - Weekly sync",
        "status: reviewed",
        'tags: [work, "caf\\xE9"]',
      ],
      "---",
      ["status: reviewed", 'tags: [work, "caf\\xE9"]'],
      "---",
    ],
    [
      "PyYAML safe_dump, sort_keys=False, allow_unicode=True, default_style='\"': every key quoted",
      "---",
      [
        '"title": "Weekly sync"',
        '"date": !!timestamp "2025-03-04"',
        '"start_time": "14:05"',
        '"end_time": "14:35"',
        '"duration_min": !!int "31"',
        '"app": "zoom"',
        '"attendees":',
        '- "Me"',
        '- "Dana"',
        '- "SPEAKER_1"',
        '"audio_folder": "~/Documents/Tolvek/2025-03-04 - Weekly sync"',
        '"status": "reviewed"',
        '"tags":',
        '- "work"',
        '- "café"',
      ],
      "---",
      ['"status": "reviewed"', '"tags":', '- "work"', '- "café"'],
      "---",
    ],
    [
      "PyYAML safe_dump, sort_keys=False, allow_unicode=True, explicit_end=True: a document end before the closing line",
      "---",
      [
        "title: Weekly sync",
        "date: 2025-03-04",
        "start_time: '14:05'",
        "end_time: '14:35'",
        "duration_min: 31",
        "app: zoom",
        "attendees:",
        "- Me",
        "- Dana",
        "- SPEAKER_1",
        "audio_folder: ~/Documents/Tolvek/2025-03-04 - Weekly sync",
        "status: reviewed",
        "tags:",
        "- work",
        "- café",
      ],
      "...\n---",
      ["status: reviewed", "tags:", "- work", "- café"],
      "...\n---",
    ],
    [
      "yq -y",
      "---",
      [
        "title: Weekly sync",
        "date: '2025-03-04'",
        "start_time: '14:05'",
        "end_time: '14:35'",
        "duration_min: 31",
        "app: zoom",
        "attendees:",
        "  - Me",
        "  - Dana",
        "  - SPEAKER_1",
        "audio_folder: ~/Documents/Tolvek/2025-03-04 - Weekly sync",
        "status: reviewed",
        "tags:",
        "  - work",
        "  - café",
      ],
      "---",
      ["status: reviewed", "tags:", "  - work", "  - café"],
      "---",
    ],
    [
      "a hand edit: keys in another order, quoted or with a blank before the colon, written twice, comments (one before a key's items), tabs, an emptied item, decomposed accents",
      "---",
      [
        "# edited by hand",
        "status: reviewed",
        "title : Renamed by hand",
        "'date': 2025-03-05",
        "attendees: [Anna, Ben]",
        "tags:",
        "  - work",
        "\t- cafe\u0301 ",
        "# written twice",
        "title: Weekly sync",
        "attendees:",
        "# who came",
        "-",
        "\t- Ben",
        "",
        "related: [[2025-03-01 - Kickoff]]",
      ],
      "---",
      ["# edited by hand", "status: reviewed", "tags:", "  - work", "\t- cafe\u0301 ", "# written twice", "# who came", "related: [[2025-03-01 - Kickoff]]"],
      "---",
    ],
    [
      "a YAML block closed by '...', as Pandoc reads it",
      "---",
      ["title: Weekly sync", "status: reviewed"],
      "...",
      ["status: reviewed"],
      "...",
    ],
    ["delimiters an editor left blanks after", "---  ", ["status: reviewed", "title: Weekly sync"], "--- ", ["status: reviewed"], "---"],
  ];
  const userBody = ["", "# Weekly sync", "", "My own notes stay.", "", "## Transcript", "<!-- tolvek:transcript:start -->", "old transcript"];
  const userEnd = ["<!-- tolvek:transcript:end -->", "", "And the closing words."];

  describe.each([
    ["LF", "\n"],
    ["CRLF", "\r\n"],
  ])("with %s line ends", (_ends, lineEnd) => {
    it.each(saved)("keeps the user's lines of a note saved by %s, without owned keys twice", async (_tool, opening, lines, closing, kept, closes) => {
      const id = weeklySync();
      const folder = join(tolvek(), "2025-03-04 - Weekly sync");
      const path = join(folder, "2025-03-04 - Weekly sync.md");
      mkdirSync(folder, { recursive: true });
      // The last line without a line end, as some editors save it.
      writeFileSync(path, [opening, ...lines, ...closing.split("\n"), ...userBody, ...userEnd].join(lineEnd));
      await writeExport(id);
      const expected = [...frontmatter, ...kept, ...closes.split("\n"), ...userBody.slice(0, -1), ...transcript, ...userEnd].join(lineEnd);
      expect(readFileSync(path, "utf8")).toBe(expected);
      await writeExport(id);
      expect(readFileSync(path, "utf8")).toBe(expected);
    });
  });

  // A Markdown formatter knows no frontmatter, so the user runs it on the body: cmark puts blank
  // lines around every marker and escapes, or with a width re-wraps, the transcript lines.
  it.each([[[]], [["--width", "30"]]])("keeps the body as cmark -t commonmark %j wrote it again", async (options) => {
    const id = weeklySync();
    const { markdownPath } = await writeExport(id);
    const written = readFileSync(markdownPath, "utf8");
    const bodyAt = written.indexOf("\n---\n") + 5;
    const body = `${written.slice(bodyAt)}\nMy own notes stay, and this line is long enough to be wrapped.\n`;
    const formatted = execFileSync("cmark", ["-t", "commonmark", ...options], { input: body, encoding: "utf8" });
    expect(formatted).toContain("<!-- tolvek:transcript:start -->\n\n**\\[00:00:00\\]");
    writeFileSync(markdownPath, written.slice(0, bodyAt) + formatted);
    await writeExport(id);
    const own = options.length === 0 ? ["My own notes stay, and this line is long enough to be wrapped."] : ["My own notes stay, and this", "line is long enough to be", "wrapped."];
    expect(readFileSync(markdownPath, "utf8")).toBe(
      [
        written.slice(0, bodyAt - 1),
        "# Weekly sync",
        "",
        "## Summary",
        "",
        "<!-- claude:summary:start -->",
        "",
        "<!-- claude:summary:end -->",
        "",
        "## Action Items",
        "",
        "<!-- claude:actions:start -->",
        "",
        "<!-- claude:actions:end -->",
        "",
        "## Transcript",
        "",
        "<!-- tolvek:transcript:start -->",
        ...transcript,
        "<!-- tolvek:transcript:end -->",
        "",
        ...own,
        "",
      ].join("\n"),
    );
  });

  it.each([
    ["no frontmatter", "# Just a heading\n", "Export frontmatter is missing. Restore its --- delimiters, then retry."],
    ["an unclosed frontmatter", "---\ntitle: x\n", "Export frontmatter is missing. Restore its --- delimiters, then retry."],
    [
      "a duplicated marker",
      "---\n---\n<!-- tolvek:transcript:start -->\n<!-- tolvek:transcript:start -->\n<!-- tolvek:transcript:end -->\n",
      "Export transcript markers are missing or duplicated. Restore them, then retry.",
    ],
    [
      "markers in the wrong order",
      "---\n---\n<!-- tolvek:transcript:end -->\n<!-- tolvek:transcript:start -->\n",
      "Export transcript markers are missing or duplicated. Restore them, then retry.",
    ],
  ])("refuses a note with %s and writes nothing", async (_name, note, message) => {
    const id = weeklySync();
    const folder = join(tolvek(), "2025-03-04 - Weekly sync");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, "2025-03-04 - Weekly sync.md"), note);
    await expect(writeExport(id)).rejects.toThrow(message);
    expect(readFileSync(join(folder, "2025-03-04 - Weekly sync.md"), "utf8")).toBe(note);
    expect(existsSync(join(folder, "transcript.json"))).toBe(false);
  });

  // Notepad before UTF-8 became its default saved in the Windows code page: "é" is the byte E9.
  it.each([
    ["in the body", "---\r\nstatus: reviewed\r\n---\r\nMeeting in the caf\xe9.\r\n<!-- tolvek:transcript:start -->\r\n<!-- tolvek:transcript:end -->\r\n"],
    ["in the frontmatter", "---\nlocation: Caf\xe9 Nord\n---\n<!-- tolvek:transcript:start -->\n<!-- tolvek:transcript:end -->\n"],
  ])("leaves a note saved in a legacy encoding as it is, with the characters %s", async (_where, text) => {
    const id = weeklySync();
    const folder = join(tolvek(), "2025-03-04 - Weekly sync");
    const path = join(folder, "2025-03-04 - Weekly sync.md");
    mkdirSync(folder, { recursive: true });
    const bytes = Buffer.from(text, "latin1");
    writeFileSync(path, bytes);
    await expect(writeExport(id)).rejects.toThrow("Export note holds text that is not UTF-8 (shown as \uFFFD). Save it as UTF-8 or remove those characters, then retry.");
    expect(readFileSync(path)).toEqual(bytes);
    expect(existsSync(join(folder, "transcript.json"))).toBe(false);
  });

  it("rewrites a note whose old transcript held U+FFFD", async () => {
    const id = weeklySync();
    const folder = join(tolvek(), "2025-03-04 - Weekly sync");
    const path = join(folder, "2025-03-04 - Weekly sync.md");
    mkdirSync(folder, { recursive: true });
    writeFileSync(path, "---\n---\n<!-- tolvek:transcript:start -->\nna\uFFFDve\n<!-- tolvek:transcript:end -->\n");
    await writeExport(id);
    expect(readFileSync(path, "utf8")).toBe([...frontmatter, "---", "<!-- tolvek:transcript:start -->", ...transcript, "<!-- tolvek:transcript:end -->", ""].join("\n"));
  });

  it("refuses folder names that are no plain name", async () => {
    const id = addMeeting(library().raw, { folder: ".." });
    await expect(writeExport(id)).rejects.toThrow("Meeting folder is invalid.");
  });

  it("copies the transcript after exporting", async () => {
    const id = weeklySync();
    await copyTranscript(id);
    expect(library().host.clipboard).toBe(transcript.join("\n"));
  });
});

describe("frontmatter values and transcript markdown", () => {
  it.each([
    ["Weekly sync", "Weekly sync"],
    ["null", '"null"'],
    ["Yes", '"Yes"'],
    ["14:05", '"14:05"'],
    ["2025-03-04", "2025-03-04"],
    ["", '""'],
    ["Q3 plan/review_v2.1", "Q3 plan/review_v2.1"],
    ["Café", '"Café"'],
    ["Weekly sync ", '"Weekly sync "'],
    ["Sync 2", "Sync 2"],
    ["a\u007fb\u0085c\u2028d\ufeff", '"a\\u007fb\\u0085c\\u2028d\\ufeff"'],
    [31, "31"],
  ])("%j is written as %s", (value, written) => expect(frontmatterScalar(value)).toBe(written));

  it.each([
    ["Weekly\nsync", "Weekly sync"],
    ["Weekly\r\nsync", "Weekly sync"],
    ["Weekly\rsync", "Weekly sync"],
    ["<!-- tolvek:transcript:end -->", "\\<!-- tolvek:transcript:end --\\>"],
    ["50% of a_b \\ `x`", "50% of a\\_b \\\\ \\`x\\`"],
    ["Q&A &amp; &#65; &#x41;", "Q&A \\&amp; \\&#65; \\&#x41;"],
  ])("%j is written into the note as %j", (text, written) => expect(escapeMarkdown(text)).toBe(written));

  it("starts a paragraph every 90 s of one speaker and a block per speaker change", () => {
    const segment = (id: number, start: number, end: number, speaker: number | null, text: string) => ({
      id,
      start,
      end,
      speaker_id: speaker,
      diar_label: null,
      track: "system" as const,
      text,
      split_from: null,
    });
    const speakers = [
      { id: 1, display_name: "Ann" },
      { id: 2, display_name: "Bo*b" },
    ];
    const talk = Array.from({ length: 20 }, (_, i) => segment(i + 1, i * 10, i * 10 + 9, 1, `s${i}`));
    const markdown = transcriptMarkdown({
      segments: [...talk, segment(30, 205, 210, 2, "hi"), segment(31, 3700, 3701, 1, "late")] as never,
      speakers: speakers as never,
    });
    expect(markdown).toBe(
      [
        "**[00:00:00] Ann:** s0 s1 s2 s3 s4 s5 s6 s7 s8\n\ns9 s10 s11 s12 s13 s14 s15 s16 s17\n\ns18 s19",
        "**[00:03:25] Bo\\*b:** hi",
        "**[01:01:40] Ann:** late",
      ].join("\n"),
    );
  });

  // A start set to words in the sqlite3 tool ('x' stays text in a REAL column) has no time to
  // show: the note gives the block 00:00:00, as the meeting's view does, not "NaN:NaN:NaN".
  it("writes a block whose start is not a number at 00:00:00", async () => {
    const meeting = weeklySync();
    execFileSync("sqlite3", [library().dbPath, `UPDATE segments SET start = 'soon' WHERE meeting_id = ${meeting} AND track = 'mic'`]);
    const note = readFileSync((await writeExport(meeting)).markdownPath, "utf8");
    expect(note).toContain("**[00:00:00] Me:** Hello \\*everyone\\*");
    expect(note).not.toContain("NaN");
  });
});

describe("folder names", () => {
  it.each([
    ["Q3: plan / review", [], "2025-03-04 - Q3- plan - review"],
    ["  Weekly\t sync  ", [], "2025-03-04 - Weekly sync"],
    ["   ", [], "2025-03-04 - Untitled"],
    ["Plan\u0000 review\u0007\u001b[1m", [], "2025-03-04 - Plan review [1m"],
    ["\u0000\u007f", [], "2025-03-04 - Untitled"],
    ["Sync", ["2025-03-04 - Sync", "2025-03-04 - sync (2).md"], "2025-03-04 - Sync (3)"],
    // One name on a Mac's disk: composed and decomposed accents, in any case.
    ["Caf\u00e9", ["2025-03-04 - Cafe\u0301"], "2025-03-04 - Caf\u00e9 (2)"],
    ["Cafe\u0301", ["2025-03-04 - CAF\u00c9", "2025-03-04 - cafe\u0301 (2).md"], "2025-03-04 - Cafe\u0301 (3)"],
    ["Caf\u00e9", ["2025-03-04 - Cafe", "2025-03-04 - Caf\u00e8"], "2025-03-04 - Caf\u00e9"],
    [`${"x".repeat(79)} tail`, [], `2025-03-04 - ${"x".repeat(79)}`],
    [`${"a".repeat(79)}😀 and more`, [], `2025-03-04 - ${"a".repeat(79)}`],
    // A cut keeps whole characters: no lone flag half, joiner or accentless letter.
    [`${"a".repeat(77)}🇩🇪 team`, [], `2025-03-04 - ${"a".repeat(77)}`],
    [`${"a".repeat(74)}👩‍👩‍👧 team`, [], `2025-03-04 - ${"a".repeat(74)}`],
    [`${"a".repeat(79)}e\u0301 team`, [], `2025-03-04 - ${"a".repeat(79)}`],
    [`${"a".repeat(77)}👍🏽 team`, [], `2025-03-04 - ${"a".repeat(77)}`],
  ])("%j with %j in use gives %j", (title, inUse, expected) => {
    expect(folderName("2025-03-04", title, inUse)).toBe(expected);
  });

  it("sees a name in use in another letter case in a Turkish locale too", () => {
    withDefaultCaseLocale("tr-TR", () => {
      expect("BILLING".toLocaleLowerCase()).toBe("b\u0131ll\u0131ng");
      expect(folderName("2025-03-04", "Billing", ["2025-03-04 - BILLING"])).toBe("2025-03-04 - Billing (2)");
      expect(folderName("2025-03-04", "INTRO", ["2025-03-04 - intro.md"])).toBe("2025-03-04 - INTRO (2)");
    });
  });

  it("never leaves half a character at the end of a cut", () => {
    const name = folderName("2025-03-04", `${"a".repeat(78)}😀😀`, []);
    expect(name).toBe(`2025-03-04 - ${"a".repeat(78)}😀`);
    const error = clipErrorText(`${"e".repeat(1996)}😀${"e".repeat(10)}`);
    expect(error).toBe(`${"e".repeat(1996)}...`);
    expect(clipErrorText("short")).toBe("short");
    expect(clipErrorText("x".repeat(2000))).toBe("x".repeat(2000));
    expect(clipErrorText("x".repeat(2001))).toBe(`${"x".repeat(1997)}...`);
  });

  // 80 characters of three bytes each, with the date, a number and ".md.tmp" (the note is
  // written through it), are more than the 255 bytes a file name may have.
  it("keeps a title in a script of several bytes a character within a file name's bytes", async () => {
    const title = "会议".repeat(40);
    const bytes = (text: string) => Buffer.byteLength(text, "utf8");
    const first = folderName("2025-03-04", title, []);
    expect(first).toBe(`2025-03-04 - ${title.slice(0, 78)}`);
    expect(bytes(`${first}.md.tmp`)).toBeLessThanOrEqual(255);
    const second = folderName("2025-03-04", title, [first]);
    expect(second).toBe(`2025-03-04 - ${title.slice(0, 77)} (2)`);
    expect(folderName("2025-03-04", `${"a".repeat(60)}😀`.repeat(2), [])).toBe(`2025-03-04 - ${`${"a".repeat(60)}😀`.repeat(2).slice(0, 80)}`);
    // By bytes too: a Devanagari syllable keeps its vowel sign.
    expect(folderName("2025-03-04", `é${"ते".repeat(40)}`, [])).toBe(`2025-03-04 - é${"ते".repeat(38)}`);

    const { raw } = library();
    const id = weeklySync();
    await writeExport(id);
    addMeeting(raw, { folder: first });
    const renamed = await renameFolder(id, title);
    expect(renamed).toBe(second);
    await writeExport(id);
    expect(bytes(`${renamed}.md.tmp`)).toBeLessThanOrEqual(255);
    expect(existsSync(join(tolvek(), renamed, `${renamed}.md`))).toBe(true);
  });

  it("plans new folders against meetings and the export directory's entries", async () => {
    const { raw } = library();
    addMeeting(raw, { folder: "2025-03-04 - Standup" });
    mkdirSync(join(tolvek(), "2025-03-04 - standup (2)"), { recursive: true });
    expect(await planFolder("2025-03-04T12:00:00.000Z", "Standup")).toBe("2025-03-04 - Standup (3)");
    const created = await createMeeting({ startedAt: "2025-03-04T12:00:00.000Z", prefill: "Standup", triggerApp: null });
    expect(created.folder).toBe("2025-03-04 - Standup (2)");
  });

  it("renames the folder and its note; its own title keeps the name; another meeting's adds (2)", async () => {
    const { raw } = library();
    const id = weeklySync();
    addMeeting(raw, { folder: "2025-03-04 - Retro" });
    await writeExport(id);
    expect(await renameFolder(id, "Weekly sync")).toBe("2025-03-04 - Weekly sync");
    expect(await renameFolder(id, "Retro")).toBe("2025-03-04 - Retro (2)");
    const folder = join(tolvek(), "2025-03-04 - Retro (2)");
    expect(existsSync(join(folder, "2025-03-04 - Retro (2).md"))).toBe(true);
    expect(existsSync(join(folder, "transcript.json"))).toBe(true);
    expect(existsSync(join(tolvek(), "2025-03-04 - Weekly sync"))).toBe(false);
    expect(rows(raw, "SELECT folder FROM meetings WHERE id = ?", id)).toEqual([{ folder: "2025-03-04 - Retro (2)" }]);
  });
});

describe("renaming among names of other forms", () => {
  const composed = "2025-03-04 - Caf\u00e9";
  const decomposed = "2025-03-04 - Cafe\u0301";
  it.each([
    // A sync tool from a Mac handed the folder back decomposed: the folder is the meeting's own.
    { stored: composed, onDisk: [decomposed], title: "Caf\u00e9", expected: composed },
    { stored: "2025-03-04 - sync", onDisk: ["2025-03-04 - Sync"], title: "sync", expected: "2025-03-04 - sync" },
    // Its own folder is there by name: an entry of another form is someone else's.
    { stored: composed, onDisk: [composed, decomposed], title: "Caf\u00e9", expected: `${composed} (2)` },
    { stored: "2025-03-04 - Other", onDisk: ["2025-03-04 - Other", decomposed], title: "Caf\u00e9", expected: `${composed} (2)` },
  ])("$stored titled $title among $onDisk becomes $expected", async ({ stored, onDisk, title, expected }) => {
    const { raw } = library();
    for (const name of onDisk) mkdirSync(join(tolvek(), name), { recursive: true });
    const id = addMeeting(raw, { folder: stored, started_at: "2025-03-04T10:00:00.000Z" });
    expect(await renameFolder(id, title)).toBe(expected);
  });

  it("gives a meeting a name no other meeting holds in another Unicode form", async () => {
    const { raw } = library();
    addMeeting(raw, { folder: decomposed });
    const created = await createMeeting({ startedAt: "2025-03-04T12:00:00.000Z", prefill: "Caf\u00e9", triggerApp: null });
    expect(created.folder).toBe(`${composed} (2)`);
  });
});

describe("start-up duties", () => {
  it("re-exports ready meetings whose note or transcript.json is older than the row", async () => {
    const { raw } = library();
    const current = addMeeting(raw, { folder: "current", updated_at: "2025-03-04T10:00:00.000Z" });
    const noteMissing = addMeeting(raw, { folder: "note missing", updated_at: "2025-03-04T10:00:00.000Z" });
    const older = addMeeting(raw, { folder: "older", updated_at: "2025-03-04T10:00:00.000Z" });
    addMeeting(raw, { folder: "processing", status: "processing" });
    for (const id of [current, noteMissing, older]) await writeExport(id);
    const at = (iso: string) => new Date(iso);
    for (const folder of ["current", "note missing"]) {
      for (const file of [`${folder}.md`, "transcript.json"]) {
        const path = join(tolvek(), folder, file);
        if (existsSync(path)) utimesSync(path, at("2025-03-04T11:00:00.000Z"), at("2025-03-04T11:00:00.000Z"));
      }
    }
    utimesSync(join(tolvek(), "older", "older.md"), at("2025-03-04T09:00:00.000Z"), at("2025-03-04T09:00:00.000Z"));
    const { rmSync } = await import("node:fs");
    rmSync(join(tolvek(), "note missing", "note missing.md"));
    const reports: Array<[number, number]> = [];
    await reexportStale((done, total) => reports.push([done, total]));
    expect(reports).toEqual([
      [0, 2],
      [1, 2],
      [2, 2],
    ]);
    expect(existsSync(join(tolvek(), "note missing", "note missing.md"))).toBe(true);
    expect(existsSync(join(tolvek(), "processing"))).toBe(false);
  });

  it("records the export directory as root of meetings found only there, with any characters in the path", async () => {
    const { raw, host } = library();
    const exportDir = join(host.bases.home, "Team's notes");
    mkdirSync(join(exportDir, "only there"), { recursive: true });
    mkdirSync(join(exportDir, "in both"), { recursive: true });
    mkdirSync(join(tolvek(), "in both"), { recursive: true });
    host.checker.grantPath(exportDir, true);
    await saveSettings({ exportDirectory: exportDir });
    const onlyThere = addMeeting(raw, { folder: "Only There" });
    const inBoth = addMeeting(raw, { folder: "in both" });
    const elsewhere = addMeeting(raw, { folder: "nowhere" });
    expect(await discoverMeetingRoots()).toBe(1);
    expect(rows(raw, "SELECT id, root_directory FROM meetings ORDER BY id")).toEqual([
      { id: onlyThere, root_directory: exportDir },
      { id: inBoth, root_directory: null },
      { id: elsewhere, root_directory: null },
    ]);
    await writeExport(onlyThere);
    expect(existsSync(join(exportDir, "Only There", "Only There.md"))).toBe(true);
  });

  it("never takes a synced folder of the same name as the root of a discarded meeting", async () => {
    // Another computer records the same stand-up into the synced export directory; this one
    // discarded its own recording, whose folder the discard removed from the default root.
    const { raw, host } = library();
    const synced = join(host.bases.home, "Sync", "Meetings");
    host.checker.grantPath(synced, true);
    await saveSettings({ exportDirectory: synced });
    const cases = [
      { name: "discarded, audio gone", fields: { status: "discarded", audio_deleted_at: "2025-03-04T10:00:00.000Z" }, root: null },
      { name: "discarded, audio not yet gone", fields: { status: "discarded" }, root: null },
      { name: "interrupted", fields: { status: "error", error: "interrupted" }, root: synced },
      { name: "ready", fields: { status: "ready" }, root: synced },
    ];
    const ids = cases.map(({ name, fields }) => {
      const folder = `2025-03-04 - Standup ${name}`;
      mkdirSync(join(synced, folder), { recursive: true });
      for (const file of ["mic.flac", "system.flac", `${folder}.md`]) writeFileSync(join(synced, folder, file), "theirs");
      return addMeeting(raw, { folder, ...fields });
    });
    expect(await discoverMeetingRoots()).toBe(2);
    expect(rows(raw, "SELECT id, root_directory FROM meetings ORDER BY id")).toEqual(
      cases.map(({ root }, i) => ({ id: ids[i], root_directory: root })),
    );
  });
});
