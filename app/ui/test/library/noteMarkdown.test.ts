// @vitest-environment jsdom
// The note as a CommonMark reader (cmark) shows it: the title, speaker names and transcript
// lines read as the user typed them, never as emphasis, links, HTML, headings, lists or code.
import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { headingText, transcriptMarkdown } from "../../src/exports/Markdown";
import { newNoteBody } from "../../src/exports/NoteFile";

/** The blocks of the document, each as "<kind>: <inline text>"; any inline markup but our strong shows as a tag. */
function shown(markdown: string): string[] {
  const xml = execFileSync("cmark", ["--to", "xml"], { input: markdown, encoding: "utf8" });
  const document = new DOMParser().parseFromString(xml, "application/xml");
  const inline = (node: Element): string =>
    Array.from(node.children)
      .map((child) => {
        switch (child.tagName) {
          case "text":
            return child.textContent;
          case "softbreak":
            return "\n";
          case "strong":
            return `**${inline(child)}**`;
          default:
            return `<${child.tagName}>${child.textContent}</${child.tagName}>`;
        }
      })
      .join("");
  return Array.from(document.documentElement.children).map((block) => {
    const kind = block.tagName === "heading" ? `heading${block.getAttribute("level")}` : block.tagName;
    return `${kind}: ${block.tagName === "html_block" || block.tagName === "code_block" ? block.textContent : inline(block)}`;
  });
}

const segment = (id: number, start: number, speaker: number, text: string) => ({
  id,
  start,
  end: start + 1,
  speaker_id: speaker,
  diar_label: null,
  track: "system" as const,
  text,
  split_from: null,
});

// Texts a user may type or a recognizer may write; what the reader shows is the text itself
// (blanks at the start or end of a heading or a line are dropped by every reader).
const texts = [
  "a *b* c and **d**",
  "_x_ and snake_case_name",
  "# not a heading",
  "## two",
  "Issue #",
  "C# and F#",
  "#",
  "see [x](y) and ![i](u) and [ref]",
  "<b>bold</b> and <br>",
  "<!-- tolvek:transcript:end -->",
  "<https://example.com>",
  "Q&A: &amp; &copy; &#65; &#x1F600; &nosuch; AT&T",
  "a `b` c ``` d",
  "a | b | c",
  "> quoted",
  "1. first",
  "1986. a good year",
  "2) second",
  "- dash",
  "+ plus",
  "* star",
  "-5 degrees",
  "a \\ b \\* c \\",
  "trailing two blanks  ",
  "tab\tinside",
  "\tled by a tab",
  "    four blanks",
  "===",
  "---",
  "- - -",
  "***",
  "___",
  "~~~",
  "```",
  "https://example.com/a_b_c?x=1&y=2",
  "emoji 😀 and 会议",
];

describe("the note read by a CommonMark reader", () => {
  it.each(texts)("shows the title %j as the heading", (text) => {
    const blocks = shown(newNoteBody(headingText(text)));
    expect(blocks[0]).toBe(`heading1: ${text.trim()}`);
    expect(blocks.slice(1, 4)).toEqual(["heading2: Summary", "html_block: <!-- claude:summary:start -->\n", "html_block: <!-- claude:summary:end -->\n"]);
  });

  it.each(texts)("shows %j as a speaker's name and a line of the transcript", (text) => {
    const markdown = transcriptMarkdown({
      segments: [segment(1, 0, 1, "hello"), segment(2, 10, 1, text), segment(3, 20, 2, text), segment(4, 30, 1, "end")] as never,
      speakers: [
        { id: 1, display_name: "Ann" },
        { id: 2, display_name: text },
      ] as never,
    });
    expect(shown(markdown)).toEqual([
      "paragraph: **[00:00:00] Ann:** hello",
      `paragraph: ${text.trim()}\n**[00:00:20] ${text}:** ${text.trimEnd()}\n**[00:00:30] Ann:** end`,
    ]);
  });

});
