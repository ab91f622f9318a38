// The meeting's transcript as an ordered list of speaker blocks: the selection and copy
// container of the meeting view.
import { forwardRef, useEffect, useMemo, useState, type ClipboardEvent, type FocusEvent, type MouseEvent } from "react";
import type { StoredCandidate } from "../speakers/SpeakerMatcher";
import { marksWithin, type FindMatch, type Mark } from "./FindMatches";
import { colorSlotOf, type ColorSlots } from "./SpeakerColors";
import { TranscriptBlockItem, type BlockActions } from "./TranscriptBlockItem";
import { collapsedRuns, hiddenByRuns, type DeletedRun, type ViewBlock, type ViewSegment } from "./TranscriptModel";
import "./TranscriptView.css";

export interface TranscriptViewProps {
  blocks: readonly ViewBlock[];
  slots: ColorSlots;
  candidates: readonly StoredCandidate[];
  cursorId: number | null;
  activeIds: readonly number[];
  matches: readonly FindMatch[];
  currentMatch: number;
  highlight: { segmentId: number; from: number; to: number } | null;
  expandedRuns: ReadonlySet<number>;
  busy: boolean;
  actions: BlockActions;
  onBlockFocus(blockId: number, cause: "mouse" | "focus"): void;
  onClick(event: MouseEvent<HTMLOListElement>): void;
  onDoubleClick(event: MouseEvent<HTMLOListElement>): void;
  onMouseUp(event: MouseEvent<HTMLOListElement>): void;
  onCopy(event: ClipboardEvent<HTMLOListElement>): void;
}

const noMarks: ReadonlyMap<number, Mark[]> | null = null;

// A long meeting has thousands of blocks: the first screenfuls are drawn at once, the rest
// in slices after the first paint, so the transcript shows without waiting for all of it.
// Slices stay small so that scrolling and typing get their turn between them.
const FIRST_BLOCKS = 30;
const BLOCKS_PER_SLICE = 100;

function useProgressiveCount(total: number): number {
  const [count, setCount] = useState(() => Math.min(total, FIRST_BLOCKS));
  useEffect(() => {
    if (count >= total) return;
    const timer = setTimeout(() => setCount((shown) => Math.min(total, Math.max(shown, FIRST_BLOCKS) + BLOCKS_PER_SLICE)), 0);
    return () => clearTimeout(timer);
  }, [count, total]);
  return Math.min(Math.max(count, Math.min(total, FIRST_BLOCKS)), total);
}
const noRuns: ReadonlyMap<number, DeletedRun> = new Map();

export const TranscriptView = forwardRef<HTMLOListElement, TranscriptViewProps>(function TranscriptView(props, ref) {
  const { blocks, slots, candidates, cursorId, activeIds, matches, currentMatch, highlight, expandedRuns, busy, actions } = props;

  const slotOf = useMemo(() => (segment: ViewSegment) => colorSlotOf(segment.row, slots), [slots]);

  const blockOfSegment = useMemo(() => {
    const map = new Map<number, number>();
    for (const block of blocks) for (const segment of block.segments) map.set(segment.row.id, block.id);
    return map;
  }, [blocks]);

  const firstCandidate = useMemo(() => {
    const map = new Map<string, StoredCandidate>();
    for (const candidate of [...candidates].sort((a, b) => a.rank - b.rank)) {
      if (!map.has(candidate.diarLabel)) map.set(candidate.diarLabel, candidate);
    }
    return map;
  }, [candidates]);

  const marksByBlock = useMemo(() => {
    const byBlock = new Map<number, Map<number, Mark[]>>();
    const bySegment = new Map<number, FindMatch[]>();
    for (const match of matches) bySegment.set(match.segmentId, [...(bySegment.get(match.segmentId) ?? []), match]);
    for (const [segmentId, list] of bySegment) {
      const blockId = blockOfSegment.get(segmentId);
      if (blockId === undefined) continue;
      const map = byBlock.get(blockId) ?? new Map<number, Mark[]>();
      map.set(segmentId, marksWithin(list, 0, Number.MAX_SAFE_INTEGER));
      byBlock.set(blockId, map);
    }
    return byBlock;
  }, [matches, blockOfSegment]);

  const currentBlock = useMemo(() => {
    const match = matches[currentMatch];
    return match ? blockOfSegment.get(match.segmentId) : undefined;
  }, [matches, currentMatch, blockOfSegment]);

  const activeByBlock = useMemo(() => {
    const map = new Map<number, number[]>();
    for (const id of activeIds) {
      const blockId = blockOfSegment.get(id);
      if (blockId !== undefined) map.set(blockId, [...(map.get(blockId) ?? []), id]);
    }
    return map;
  }, [activeIds, blockOfSegment]);

  const runs = useMemo(() => collapsedRuns(blocks, expandedRuns), [blocks, expandedRuns]);
  const hidden = useMemo(() => hiddenByRuns(blocks, expandedRuns), [blocks, expandedRuns]);
  const runsByBlock = useMemo(() => {
    const map = new Map<number, Map<number, DeletedRun>>();
    for (const [first, run] of runs) {
      const blockId = blockOfSegment.get(first);
      if (blockId === undefined) continue;
      const own = map.get(blockId) ?? new Map<number, DeletedRun>();
      own.set(first, run);
      map.set(blockId, own);
    }
    return map;
  }, [runs, blockOfSegment]);

  const tabStop = cursorId !== null && blockOfSegment.has(cursorId) ? cursorId : blocks[0]?.id;
  const shown = useProgressiveCount(blocks.length);

  const onMouseDown = (event: MouseEvent<HTMLOListElement>) => {
    const block = (event.target as Element).closest?.("[data-block-id]");
    if (block) props.onBlockFocus(Number(block.getAttribute("data-block-id")), "mouse");
  };
  const onFocus = (event: FocusEvent<HTMLOListElement>) => {
    const target = event.target as Element;
    if (target.matches("[data-block-id]")) props.onBlockFocus(Number(target.getAttribute("data-block-id")), "focus");
  };

  return (
    <ol
      ref={ref}
      className="transcript-list"
      tabIndex={-1}
      aria-label="Transcript"
      onMouseDown={onMouseDown}
      onFocus={onFocus}
      onClick={props.onClick}
      onDoubleClick={props.onDoubleClick}
      onMouseUp={props.onMouseUp}
      onCopy={props.onCopy}
    >
      {blocks.slice(0, shown).map((block) => {
        const first = block.segments[0];
        const suggestion =
          first.row.track === "system" && first.row.speaker_id === null && first.row.diar_label !== null
            ? (firstCandidate.get(first.row.diar_label) ?? null)
            : null;
        const blockHighlight = highlight && blockOfSegment.get(highlight.segmentId) === block.id ? highlight : null;
        return (
          <TranscriptBlockItem
            key={block.id}
            block={block}
            slotOf={slotOf}
            isCursor={block.id === cursorId}
            tabStop={block.id === tabStop}
            activeKey={(activeByBlock.get(block.id) ?? []).join(",")}
            marks={marksByBlock.get(block.id) ?? noMarks}
            currentMatch={currentBlock === block.id ? currentMatch : -1}
            highlight={blockHighlight}
            suggestion={suggestion}
            runs={runsByBlock.get(block.id) ?? noRuns}
            hidden={hidden}
            busy={busy}
            actions={actions}
          />
        );
      })}
    </ol>
  );
});
