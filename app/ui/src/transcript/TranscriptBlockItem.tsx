// One speaker block of the transcript: its meta row (time, speaker, suggestion, delete or
// restore) and its paragraphs of segments and words. Kept cheap: it re-renders only when
// its own inputs change.
import { memo, type ReactNode } from "react";
import type { StoredCandidate } from "../speakers/SpeakerMatcher";
import { Button } from "../ui/Button";
import { clockOf } from "../ui/TimeFormat";
import { Tooltip } from "../ui/Tooltip";
import type { Mark } from "./FindMatches";
import type { DeletedRun, ViewBlock, ViewSegment } from "./TranscriptModel";
import { wordGap } from "./WordGap";

export interface BlockActions {
  play(start: number): void;
  editBlock(block: ViewBlock, opener: HTMLElement): void;
  editSegment(segment: ViewSegment, opener: HTMLElement): void;
  accept(label: string, speakerId: number): void;
  deleteBlock(block: ViewBlock): void;
  restoreBlock(block: ViewBlock): void;
  expandRun(firstId: number): void;
}

export interface BlockProps {
  block: ViewBlock;
  /** Colour slot per segment id of this block. */
  slotOf: (segment: ViewSegment) => number;
  isCursor: boolean;
  tabStop: boolean;
  /** Ids of this block's segments active at the playhead, joined by "," (stable text). */
  activeKey: string;
  /** Find marks per segment of this block, in display-text offsets. */
  marks: ReadonlyMap<number, Mark[]> | null;
  currentMatch: number;
  /** Correction highlight: segment id and word range. */
  highlight: { segmentId: number; from: number; to: number } | null;
  suggestion: StoredCandidate | null;
  runs: ReadonlyMap<number, DeletedRun>;
  hidden: ReadonlySet<number>;
  busy: boolean;
  actions: BlockActions;
}

const autoText = (segment: ViewSegment) =>
  `Auto match ${(segment.row.auto_match_score ?? 0).toFixed(2)} (${segment.row.auto_match_rule ?? ""})`;

function marked(text: string, from: number, marks: Mark[] | undefined, current: number): ReactNode {
  if (!marks || marks.length === 0) return text;
  const pieces: ReactNode[] = [];
  let at = 0;
  for (const mark of marks) {
    const start = mark.start - from;
    const end = mark.end - from;
    if (end <= 0 || start >= text.length) continue;
    const a = Math.max(0, start);
    const b = Math.min(text.length, end);
    if (a > at) pieces.push(text.slice(at, a));
    pieces.push(
      <mark key={`${mark.index}-${a}`} className={mark.index === current ? "find-mark find-mark-current" : "find-mark"} data-match-index={mark.index}>
        {text.slice(a, b)}
      </mark>,
    );
    at = b;
  }
  if (at < text.length) pieces.push(text.slice(at));
  return pieces;
}

function SegmentContent({
  segment,
  marks,
  current,
  highlight,
}: {
  segment: ViewSegment;
  marks: Mark[] | undefined;
  current: number;
  highlight: BlockProps["highlight"];
}) {
  const { words, display } = segment;
  if (words.length === 0) return <>{marked(display.text, 0, marks, current)}</>;
  const lit = highlight && highlight.segmentId === segment.row.id ? highlight : null;
  return (
    <>
      {words.map((word, index) => {
        const start = display.starts[index];
        const classes = lit && index >= lit.from && index <= lit.to ? "word word-correcting" : "word";
        return [
          display.gaps[index],
          <span key={index} className={classes} data-word-index={index}>
            {marked(word.w, start, marks, current)}
          </span>,
        ];
      })}
    </>
  );
}

const firstText = (segment: ViewSegment) => (segment.words.length > 0 ? segment.words[0].w : segment.display.text);
const lastText = (segment: ViewSegment) =>
  segment.words.length > 0 ? segment.words[segment.words.length - 1].w : segment.display.text;
const beforeLast = (segment: ViewSegment) => (segment.words.length > 1 ? segment.words[segment.words.length - 2].w : "");

function BlockItem(props: BlockProps) {
  const { block, slotOf, isCursor, tabStop, activeKey, marks, currentMatch, highlight, suggestion, runs, hidden, busy, actions } = props;
  const active = activeKey === "" ? null : new Set(activeKey.split(",").map(Number));
  const first = block.segments[0];
  const unassigned = first.row.track === "system" && first.row.speaker_id === null;
  const chipDisabled = block.track === "mic" || busy || block.allDeleted;
  const isAuto = first.row.assignment === "auto";
  const time = clockOf(block.start);
  const classes = ["transcript-block"];
  if (isCursor) classes.push("transcript-block-cursor");
  if (active) classes.push("transcript-block-active");

  const chip = (segment: ViewSegment, onOpen: (opener: HTMLElement) => void, disabled: boolean, name: string) => {
    const segmentUnassigned = segment.row.track === "system" && segment.row.speaker_id === null;
    return (
      <Tooltip label={segment.row.assignment === "auto" ? autoText(segment) : `Edit ${name}`}>
        <Button
          variant="bare"
          className={`speaker-chip speaker-${slotOf(segment)}${segmentUnassigned ? " speaker-chip-unassigned" : ""}`}
          aria-label={`Edit speaker ${name}`}
          disabled={disabled}
          onClick={(event) => onOpen(event.currentTarget)}
        >
          {name}
        </Button>
      </Tooltip>
    );
  };

  return (
    <li className={classes.join(" ")} data-block-id={block.id} tabIndex={tabStop ? 0 : -1}>
      <div className="block-meta">
        <Button variant="bare" className="block-time" onClick={() => actions.play(block.start)}>
          {time}
        </Button>
        {chip(first, (opener) => actions.editBlock(block, opener), chipDisabled, block.name)}
        {suggestion && unassigned && !first.deleted ? (
          <span className="block-suggestion">
            Sounds like <strong>{suggestion.speakerName}</strong> {Math.round(suggestion.score * 100)}%
            {suggestion.correctedBefore ? " · corrected before" : ""}
            <Button size="sm" onClick={() => actions.accept(suggestion.diarLabel, suggestion.speakerId)} disabled={busy}>
              Accept
            </Button>
            <Button size="sm" variant="ghost" aria-label="Other speaker" onClick={(event) => actions.editSegment(first, event.currentTarget)} disabled={busy}>
              Other speaker…
            </Button>
          </span>
        ) : null}
        {isAuto ? (
          <Tooltip label={autoText(first)}>
            <span className="block-auto" tabIndex={0}>
              auto{first.row.auto_match_score !== null && first.row.auto_match_score !== undefined ? ` ${Math.round(first.row.auto_match_score * 100)}%` : ""}
            </span>
          </Tooltip>
        ) : null}
        <span className="block-actions">
          {block.allDeleted ? (
            <Tooltip label="Put this deleted block back in the transcript and in exports">
              <Button size="sm" variant="ghost" aria-label={`Restore block by ${block.name} at ${time}`} disabled={busy} onClick={() => actions.restoreBlock(block)}>
                Restore
              </Button>
            </Tooltip>
          ) : (
            <Tooltip label="Delete this block. You can restore it from Deleted text.">
              <Button size="sm" variant="ghost" aria-label={`Delete block by ${block.name} at ${time}`} disabled={busy} onClick={() => actions.deleteBlock(block)}>
                Delete
              </Button>
            </Tooltip>
          )}
        </span>
      </div>
      {block.paragraphs.map((paragraph, index) => {
        const shown = paragraph.segments.filter((segment) => !hidden.has(segment.row.id));
        if (shown.length === 0) return null;
        const lead = paragraph.segments[0];
        return (
          <div key={lead.row.id} className="block-paragraph">
            {index > 0 ? (
              <div className="block-meta block-meta-paragraph">
                <Button variant="bare" className="block-time" onClick={() => actions.play(paragraph.start)}>
                  {clockOf(paragraph.start)}
                </Button>
                {chip(lead, (opener) => actions.editSegment(lead, opener), lead.row.track === "mic" || busy || lead.deleted, block.name)}
              </div>
            ) : null}
            <p className="paragraph-text">
              {shown.map((segment, at) => {
                const run = runs.get(segment.row.id);
                const previous = at > 0 ? shown[at - 1] : null;
                const gap = previous ? wordGap(lastText(previous), firstText(segment), beforeLast(previous)) : "";
                const segmentClasses = ["segment", `segment-${segment.row.track}`];
                if (segment.deleted) segmentClasses.push("segment-deleted");
                if (active?.has(segment.row.id)) segmentClasses.push("segment-active");
                return [
                  gap,
                  <span
                    key={segment.row.id}
                    className={segmentClasses.join(" ")}
                    data-segment-id={segment.row.id}
                    data-track={segment.row.track}
                    data-speaker-id={segment.row.speaker_id ?? ""}
                    data-diar-label={segment.row.diar_label ?? ""}
                    data-deleted={segment.deleted ? "true" : "false"}
                  >
                    {run ? (
                      <Button variant="bare" className="deleted-run-chip" aria-label={`Show ${run.words} deleted words`} onClick={() => actions.expandRun(segment.row.id)}>
                        {run.words} deleted words
                      </Button>
                    ) : (
                      <SegmentContent segment={segment} marks={marks?.get(segment.row.id)} current={currentMatch} highlight={highlight} />
                    )}
                  </span>,
                ];
              })}
            </p>
          </div>
        );
      })}
    </li>
  );
}

export const TranscriptBlockItem = memo(BlockItem);
