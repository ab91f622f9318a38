// Text for the note: user text never turns into markup.
import type { MeetingDetail } from "../meetings/types";
import { transcriptBlocks } from "./TranscriptBlocks";

export function escapeMarkdown(text: string): string {
  // Every line ending Markdown knows, a lone CR too (a title or name edited with another tool),
  // would end the heading or the speaker's line.
  return text.replace(/\r\n?|\n/g, " ").replace(/[\\`*_[\]<>]/g, (c) => `\\${c}`);
}

/** hh:mm:ss of whole seconds; hours are not limited to 24. */
export function clockTime(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  const pad = (value: number) => String(value).padStart(2, "0");
  return `${pad(Math.floor(whole / 3600))}:${pad(Math.floor(whole / 60) % 60)}:${pad(whole % 60)}`;
}

export function transcriptMarkdown(detail: Pick<MeetingDetail, "segments" | "speakers">): string {
  return transcriptBlocks(detail.segments, detail.speakers)
    .map((block) => {
      const paragraphs = block.paragraphs.map((paragraph) =>
        escapeMarkdown(paragraph.segments.map((segment) => segment.text ?? "").join(" ")),
      );
      return `**[${clockTime(block.start)}] ${escapeMarkdown(block.name)}:** ${paragraphs.join("\n\n")}`;
    })
    .join("\n");
}
