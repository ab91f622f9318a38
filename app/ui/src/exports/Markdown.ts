// Text for the note: user text never turns into markup.
import type { MeetingDetail } from "../meetings/types";
import { clockOf } from "../ui/TimeFormat";
import { transcriptBlocks } from "./TranscriptBlocks";

export function escapeMarkdown(text: string): string {
  // Every line ending Markdown knows, a lone CR too (a title or name edited with another tool),
  // would end the heading or the speaker's line.
  return text.replace(/\r\n?|\n/g, " ").replace(/[\\`*_[\]<>]/g, (c) => `\\${c}`);
}

export function transcriptMarkdown(detail: Pick<MeetingDetail, "segments" | "speakers">): string {
  return transcriptBlocks(detail.segments, detail.speakers)
    .map((block) => {
      const paragraphs = block.paragraphs.map((paragraph) =>
        escapeMarkdown(paragraph.segments.map((segment) => segment.text ?? "").join(" ")),
      );
      return `**[${clockOf(block.start)}] ${escapeMarkdown(block.name)}:** ${paragraphs.join("\n\n")}`;
    })
    .join("\n");
}
