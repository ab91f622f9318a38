// Consecutive segments of one speaker form a block; a long pause or a long stretch
// starts a new paragraph inside it.
import { speakerName } from "../meetings/MeetingStore";
import { orderSegments } from "../meetings/SegmentOrder";
import type { SegmentRow, SpeakerRow, Track } from "../meetings/types";

export const MAX_GAP_S = 3;
export const MAX_BLOCK_S = 90;

type BlockSegment = Pick<SegmentRow, "id" | "start" | "end" | "split_from" | "speaker_id" | "diar_label" | "track" | "text">;

export interface TranscriptParagraph<S extends BlockSegment = BlockSegment> {
  start: number;
  segments: S[];
}

export interface TranscriptBlock<S extends BlockSegment = BlockSegment> {
  start: number;
  name: string;
  track: Track;
  segments: S[];
  paragraphs: TranscriptParagraph<S>[];
}

function speakerKey(segment: BlockSegment, speakers: ReadonlyArray<Pick<SpeakerRow, "id" | "display_name">>): string {
  if (segment.speaker_id !== null) return `speaker:${segment.speaker_id}`;
  if (segment.diar_label !== null) return `label:${segment.diar_label}`;
  return `name:${speakerName(segment, speakers)}`;
}

export function transcriptBlocks<S extends BlockSegment>(
  segments: readonly S[],
  speakers: ReadonlyArray<Pick<SpeakerRow, "id" | "display_name">>,
): TranscriptBlock<S>[] {
  const blocks: TranscriptBlock<S>[] = [];
  for (const segment of orderSegments(segments)) {
    const block = blocks[blocks.length - 1];
    const last = block?.segments[block.segments.length - 1];
    if (block === undefined || last === undefined || block.track !== segment.track || speakerKey(last, speakers) !== speakerKey(segment, speakers)) {
      blocks.push({
        start: segment.start,
        name: speakerName(segment, speakers),
        track: segment.track,
        segments: [segment],
        paragraphs: [{ start: segment.start, segments: [segment] }],
      });
      continue;
    }
    block.segments.push(segment);
    const paragraph = block.paragraphs[block.paragraphs.length - 1];
    if (segment.start > last.end + MAX_GAP_S || segment.end > paragraph.start + MAX_BLOCK_S) {
      block.paragraphs.push({ start: segment.start, segments: [segment] });
    } else {
      paragraph.segments.push(segment);
    }
  }
  return blocks;
}
