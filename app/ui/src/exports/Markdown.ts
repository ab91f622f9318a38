// Text for the note: user text never turns into markup.
import type { MeetingDetail } from "../meetings/types";
import { clockOf } from "../ui/TimeFormat";
import { transcriptBlocks } from "./TranscriptBlocks";

export function escapeMarkdown(text: string): string {
  // Every line ending Markdown knows, a lone CR too (a title or name edited with another tool),
  // would end the heading or the speaker's line. An "&" that begins a reference such as
  // "&amp;" or "&#65;" would show the character the reference names.
  return text.replace(/\r\n?|\n/g, " ").replace(/[\\`*_[\]<>]|&(?=#?[A-Za-z0-9]+;)/g, (c) => `\\${c}`);
}

/**
 * Escaped text that begins a line of its own: a "#", "-", "+" or "~" there, or a number with
 * "." or ")", would open a heading, list, thematic break or fence. Blanks before it are dropped
 * (readers drop up to three, four make a code block) and after it too (two before the line
 * break would break the line there).
 */
function ownLine(escaped: string): string {
  return escaped
    .replace(/^[ \t]+|[ \t]+$/g, "")
    .replace(/^[#+~-]/, (c) => `\\${c}`)
    .replace(/^(\d{1,9})([.)])/, "$1\\$2");
}

/** The title as the note's level-one heading shows it: "#"s at its end would close the heading. */
export function headingText(title: string): string {
  return escapeMarkdown(title).replace(/(^|[ \t])(#+[ \t]*)$/, "$1\\$2");
}

export function transcriptMarkdown(detail: Pick<MeetingDetail, "segments" | "speakers">): string {
  return transcriptBlocks(detail.segments, detail.speakers)
    .map((block) => {
      const paragraphs = block.paragraphs.map((paragraph, index) => {
        const escaped = escapeMarkdown(paragraph.segments.map((segment) => segment.text ?? "").join(" "));
        // The first paragraph follows the speaker on the speaker's line, each other one starts a line.
        return index === 0 ? escaped.replace(/[ \t]+$/, "") : ownLine(escaped);
      });
      return `**[${clockOf(block.start)}] ${escapeMarkdown(block.name)}:** ${paragraphs.join("\n\n")}`;
    })
    .join("\n");
}
