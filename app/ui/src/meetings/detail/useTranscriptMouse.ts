// The transcript's mouse handling: a selection first, then click-to-play. A click on a word
// anchors a range and a shift-click on another word selects up to it; a plain click plays
// from its segment unless a double-click (which selects a word) follows.
import { useEffect, useRef, type MouseEvent, type RefObject } from "react";
import type { SegmentRow } from "../types";
import { readDeletedSelection, readLiveSelection, shiftClickSelection } from "../../transcript/LiveSelection";
import type { TranscriptSelection } from "../../transcript/Selection";

const CLICK_PLAY_MS = 250;

interface ClickedWord {
  segmentId: number;
  wordIndex: number;
  element: Element;
}

export interface TranscriptMouseContext {
  transcript: RefObject<HTMLOListElement | null>;
  rowsById: ReadonlyMap<number, SegmentRow>;
  deletedIds: ReadonlySet<number>;
  seekAndPlay(at: number): void;
  select(selection: TranscriptSelection | null): void;
}

function clickedWord(target: Element): ClickedWord | null {
  const word = target.closest<HTMLElement>("[data-word-index]");
  const segment = word?.closest<HTMLElement>("[data-segment-id]");
  return word && segment ? { segmentId: Number(segment.dataset.segmentId), wordIndex: Number(word.dataset.wordIndex), element: word } : null;
}

export function useTranscriptMouse({ transcript, rowsById, deletedIds, seekAndPlay, select }: TranscriptMouseContext) {
  const clickTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const anchor = useRef<ClickedWord | null>(null);
  useEffect(
    () => () => {
      if (clickTimer.current) clearTimeout(clickTimer.current);
    },
    [],
  );

  const onMouseUp = () => {
    const container = transcript.current;
    if (!container) return;
    const live = window.getSelection();
    const context = { container, rows: rowsById };
    select(readLiveSelection(live, context) ?? readDeletedSelection(live, context, deletedIds));
  };
  const shiftClick = (word: ClickedWord) => {
    const from = anchor.current;
    const container = transcript.current;
    if (!from || !container) return;
    if (clickTimer.current) clearTimeout(clickTimer.current);
    clickTimer.current = null;
    const boxes = [from.element, word.element].filter((element) => element.isConnected).map((element) => element.getBoundingClientRect());
    const rect = {
      left: Math.min(...boxes.map((box) => box.left)),
      top: Math.min(...boxes.map((box) => box.top)),
      right: Math.max(...boxes.map((box) => box.right)),
      bottom: Math.max(...boxes.map((box) => box.bottom)),
    };
    select(shiftClickSelection(from, word, { container, rows: rowsById }, rect));
    anchor.current = null;
  };
  const onClick = (event: MouseEvent<HTMLOListElement>) => {
    const target = event.target as Element;
    if (target.closest("button")) return;
    const word = clickedWord(target);
    if (event.shiftKey) {
      if (word) shiftClick(word);
      return;
    }
    anchor.current = word;
    const element = target.closest<HTMLElement>("[data-segment-id]");
    if (!element || !window.getSelection()?.isCollapsed) return;
    const row = rowsById.get(Number(element.dataset.segmentId));
    if (!row) return;
    if (clickTimer.current) clearTimeout(clickTimer.current);
    clickTimer.current = setTimeout(() => seekAndPlay(row.start), CLICK_PLAY_MS);
  };
  const onDoubleClick = () => {
    if (clickTimer.current) clearTimeout(clickTimer.current);
    clickTimer.current = null;
  };
  return { onClick, onDoubleClick, onMouseUp };
}
