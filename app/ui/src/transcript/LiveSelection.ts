// Reads the browser's selection inside the transcript as a TranscriptSelection. Segments
// are spans carrying data-segment-id; words inside them carry data-word-index.
import type { SegmentRow } from "../meetings/types";
import { displayWords } from "../meetings/Words";
import type { Rect } from "../ui/Placement";
import { allowedRun, rangeText, type TranscriptSelection } from "./Selection";

const SEGMENT = "[data-segment-id]";
const WORD = "[data-word-index]";

function segmentElementOf(node: Node | null, container: Element): HTMLElement | null {
  const element = node instanceof Element ? node : (node?.parentElement ?? null);
  const segment = element?.closest<HTMLElement>(SEGMENT) ?? null;
  return segment && container.contains(segment) ? segment : null;
}

const idOf = (element: Element) => Number(element.getAttribute("data-segment-id"));

function union(rects: Rect[]): Rect | null {
  if (rects.length === 0) return null;
  return rects.reduce((a, b) => ({
    left: Math.min(a.left, b.left),
    top: Math.min(a.top, b.top),
    right: Math.max(a.right, b.right),
    bottom: Math.max(a.bottom, b.bottom),
  }));
}

const boxOf = (element: Element | Range): Rect => {
  const box = element.getBoundingClientRect();
  return { left: box.left, top: box.top, right: box.right, bottom: box.bottom };
};

function segmentElements(container: Element): Map<number, HTMLElement> {
  return new Map([...container.querySelectorAll<HTMLElement>(SEGMENT)].map((element) => [idOf(element), element]));
}

function touchedWords(range: Range, segment: HTMLElement): HTMLElement[] {
  return [...segment.querySelectorAll<HTMLElement>(WORD)].filter((word) => {
    try {
      return range.intersectsNode(word) && (word.textContent ?? "") !== "" && !collapsedAt(range, word);
    } catch {
      return false;
    }
  });
}

/** A range that only touches a word's edge (ends where it starts) does not select it. */
function collapsedAt(range: Range, word: HTMLElement): boolean {
  const inside = word.ownerDocument.createRange();
  inside.selectNodeContents(word);
  return range.compareBoundaryPoints(Range.START_TO_END, inside) <= 0 || range.compareBoundaryPoints(Range.END_TO_START, inside) >= 0;
}

function plainText(range: Range): string {
  const fragment = range.cloneContents();
  fragment.querySelectorAll("button").forEach((button) => button.remove());
  return fragment.textContent ?? "";
}

export interface ReadContext {
  container: HTMLElement;
  /** Every segment the transcript shows, deleted ones included, by id. */
  rows: ReadonlyMap<number, SegmentRow>;
}

export function readLiveSelection(selection: Selection | null, context: ReadContext): TranscriptSelection | null {
  if (!selection || selection.rangeCount === 0 || selection.isCollapsed) return null;
  const range = selection.getRangeAt(0);
  const startElement = segmentElementOf(range.startContainer, context.container);
  const endElement = segmentElementOf(range.endContainer, context.container);
  if (!startElement || !endElement) return null;
  const elements = segmentElements(context.container);
  const order = [...elements.keys()];
  const rowOf = (id: number) => {
    const row = context.rows.get(id);
    return row ? { track: row.track, hasWords: displayWords(row.words).length > 0 } : undefined;
  };
  const allowed = allowedRun(order, idOf(startElement), idOf(endElement), rowOf);
  if (!allowed) return null;
  const first = allowed.ids[0];
  const last = allowed.ids[allowed.ids.length - 1];
  const firstWords = touchedWords(range, elements.get(first)!);
  const lastWords = first === last ? firstWords : touchedWords(range, elements.get(last)!);
  const firstRow = context.rows.get(first)!;
  const hasWords = displayWords(firstRow.words).length > 0;
  let startWordIndex: number | null = null;
  let endWordIndex: number | null = null;
  if (first !== last && (firstWords.length === 0 || lastWords.length === 0)) return null;
  if (firstWords.length > 0 && lastWords.length > 0) {
    startWordIndex = Math.min(...firstWords.map((word) => Number(word.dataset.wordIndex)));
    endWordIndex = Math.max(...lastWords.map((word) => Number(word.dataset.wordIndex)));
  }
  let text: string;
  if (startWordIndex !== null && endWordIndex !== null) {
    const rows = allowed.ids.map((id) => context.rows.get(id)!);
    text = rangeText(rows, startWordIndex, endWordIndex);
  } else {
    const content = hasWords ? "" : plainText(range);
    text = (content.trim() !== "" ? content : selection.toString()).replace(/\s+/gu, " ").trim();
  }
  if (text === "") return null;
  const touched = allowed.ids.length === 1 ? firstWords : [...firstWords, ...lastWords];
  return {
    text,
    segmentId: first,
    track: firstRow.track,
    startSegmentId: first,
    endSegmentId: last,
    startWordIndex,
    endWordIndex,
    crossesMic: allowed.crossesMic,
    rect: union(touched.map(boxOf)) ?? boxOf(range),
    segmentIds: allowed.run,
  };
}

/** The selected text inside `element`. */
function intersection(range: Range, element: Element): string {
  const inside = element.ownerDocument.createRange();
  inside.selectNodeContents(element);
  if (range.compareBoundaryPoints(Range.START_TO_START, inside) > 0) inside.setStart(range.startContainer, range.startOffset);
  if (range.compareBoundaryPoints(Range.END_TO_END, inside) < 0) inside.setEnd(range.endContainer, range.endOffset);
  return inside.toString();
}

/** A selection over deleted text that is not a word selection: what Restore needs. */
export function readDeletedSelection(
  selection: Selection | null,
  context: ReadContext,
  deleted: ReadonlySet<number>,
): TranscriptSelection | null {
  if (!selection || selection.rangeCount === 0 || selection.isCollapsed) return null;
  const range = selection.getRangeAt(0);
  const touched: number[] = [];
  for (const [id, element] of segmentElements(context.container)) {
    if (!deleted.has(id) || !range.intersectsNode(element)) continue;
    if (intersection(range, element).trim() !== "") touched.push(id);
  }
  if (touched.length === 0) return null;
  const text = selection.toString().replace(/\s+/gu, " ").trim();
  const firstRow = context.rows.get(touched[0]);
  return {
    text,
    segmentId: touched[0],
    track: firstRow?.track ?? null,
    startSegmentId: touched[0],
    endSegmentId: touched[touched.length - 1],
    startWordIndex: null,
    endWordIndex: null,
    crossesMic: false,
    rect: boxOf(range),
    segmentIds: touched,
  };
}

/** The selection a shift-click makes between two words. */
export function shiftClickSelection(
  anchor: { segmentId: number; wordIndex: number },
  clicked: { segmentId: number; wordIndex: number },
  context: ReadContext,
  rect: Rect,
): TranscriptSelection | null {
  const order = [...segmentElements(context.container).keys()];
  const a = order.indexOf(anchor.segmentId);
  const b = order.indexOf(clicked.segmentId);
  if (a < 0 || b < 0) return null;
  const [from, to] = a < b || (a === b && anchor.wordIndex <= clicked.wordIndex) ? [anchor, clicked] : [clicked, anchor];
  const rowOf = (id: number) => {
    const row = context.rows.get(id);
    return row ? { track: row.track, hasWords: displayWords(row.words).length > 0 } : undefined;
  };
  const allowed = allowedRun(order, from.segmentId, to.segmentId, rowOf);
  if (!allowed) return null;
  const rows = allowed.ids.map((id) => context.rows.get(id)!);
  const text = rangeText(rows, from.wordIndex, to.wordIndex);
  if (text === "") return null;
  return {
    text,
    segmentId: from.segmentId,
    track: rows[0].track,
    startSegmentId: from.segmentId,
    endSegmentId: to.segmentId,
    startWordIndex: from.wordIndex,
    endWordIndex: to.wordIndex,
    crossesMic: allowed.crossesMic,
    rect,
    segmentIds: allowed.run,
  };
}
