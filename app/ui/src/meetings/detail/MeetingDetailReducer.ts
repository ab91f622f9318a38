// What the meeting screen holds besides the loaded meeting itself: its messages, the
// overlay on top, the selection and cursor in the transcript, the find bar and the fields
// being typed. Every change goes through `reduceMeetingDetail`, so each rule lives once.
import type { EditorTarget } from "../../speakers/editor/SpeakerEditor";
import { findNext, findPrevious } from "../../transcript/FindMatches";
import type { TranscriptSelection } from "../../transcript/Selection";
import { cursorReconcile } from "../../ui/ListCursorMoves";

export interface InitialHit {
  start: number;
  segmentId: number;
  query: string;
}

export type Overlay =
  | { kind: "none" }
  | { kind: "correct"; selection: TranscriptSelection; occurrences: number; updatedAt: string; opener: Element | null }
  | { kind: "speaker"; target: EditorTarget; restoreScroll: () => void }
  | { kind: "dictionary"; selection: TranscriptSelection; opener: Element | null }
  | { kind: "deleted" }
  | { kind: "retry" }
  | { kind: "delete" };

export interface FindState {
  open: boolean;
  query: string;
  /** The current match; -1 until a search hit has placed it. */
  index: number;
}

export interface MeetingDetailState {
  error: string | null;
  toast: string | null;
  copied: boolean;
  busy: boolean;
  /** Meetings saved whose export files still wait for a retry. */
  pendingExports: readonly number[];
  overlay: Overlay;
  overlayError: string | null;
  selection: TranscriptSelection | null;
  cursorId: number | null;
  expandedRuns: ReadonlySet<number>;
  find: FindState;
  /** The title and expected speaker count as typed. */
  title: string;
  expected: string;
  /** Bumped when the audio must be loaded anew. */
  restartKey: number;
  speed: number;
  /** The unassigned label last visited with the player's arrows. */
  visitedLabel: string | null;
}

export type MeetingDetailAction =
  | { type: "error"; message: string | null }
  | { type: "toast"; text: string | null }
  | { type: "copied"; on: boolean }
  | { type: "busy"; on: boolean }
  | { type: "pending_exports"; ids: readonly number[] }
  | { type: "clear_messages" }
  | { type: "overlay_open"; overlay: Overlay }
  | { type: "overlay_close" }
  | { type: "overlay_error"; message: string | null }
  | { type: "select"; selection: TranscriptSelection | null }
  | { type: "cursor"; id: number | null }
  | { type: "blocks_changed"; ids: readonly number[]; previous: readonly number[] }
  | { type: "expand_run"; firstId: number }
  | { type: "find_open" }
  | { type: "find_close" }
  | { type: "find_query"; query: string }
  | { type: "find_step"; direction: "next" | "previous"; count: number }
  | { type: "find_at"; index: number }
  | { type: "meeting_loaded"; title: string; expectedSpeakers: number | null }
  | { type: "title"; title: string }
  | { type: "expected"; value: string }
  | { type: "restart_audio" }
  | { type: "speed"; rate: number }
  | { type: "visit"; label: string };

/** A screen opened at a search hit starts with the find bar open on the hit's query. */
export function initialMeetingDetailState(hit: InitialHit | null | undefined): MeetingDetailState {
  return {
    error: null,
    toast: null,
    copied: false,
    busy: false,
    pendingExports: [],
    overlay: { kind: "none" },
    overlayError: null,
    selection: null,
    cursorId: null,
    expandedRuns: new Set(),
    find: { open: Boolean(hit), query: hit?.query ?? "", index: hit ? -1 : 0 },
    title: "",
    expected: "",
    restartKey: 0,
    speed: 1,
    visitedLabel: null,
  };
}

export function reduceMeetingDetail(state: MeetingDetailState, action: MeetingDetailAction): MeetingDetailState {
  switch (action.type) {
    case "error":
      return { ...state, error: action.message };
    case "toast":
      return { ...state, toast: action.text };
    case "copied":
      return { ...state, copied: action.on };
    case "busy":
      return { ...state, busy: action.on };
    case "pending_exports":
      return { ...state, pendingExports: action.ids };
    case "clear_messages":
      return { ...state, copied: false, error: null, toast: null };
    case "overlay_open":
      return { ...state, overlay: action.overlay, overlayError: null };
    case "overlay_close":
      return { ...state, overlay: { kind: "none" } };
    case "overlay_error":
      return { ...state, overlayError: action.message };
    case "select":
      return { ...state, selection: action.selection };
    case "cursor":
      return { ...state, cursorId: action.id };
    case "blocks_changed":
      return { ...state, cursorId: cursorReconcile(action.ids, action.previous, state.cursorId) };
    case "expand_run":
      return { ...state, expandedRuns: new Set([...state.expandedRuns, action.firstId]) };
    case "find_open":
      return { ...state, find: { ...state.find, open: true } };
    case "find_close":
      return { ...state, find: { open: false, query: "", index: 0 } };
    case "find_query":
      return { ...state, find: { ...state.find, query: action.query, index: 0 } };
    case "find_step": {
      const step = action.direction === "next" ? findNext : findPrevious;
      return { ...state, find: { ...state.find, index: step(state.find.index, action.count) } };
    }
    case "find_at":
      return { ...state, find: { ...state.find, index: action.index } };
    case "meeting_loaded":
      return { ...state, title: action.title, expected: action.expectedSpeakers === null ? "" : String(action.expectedSpeakers) };
    case "title":
      return { ...state, title: action.title };
    case "expected":
      return { ...state, expected: action.value };
    case "restart_audio":
      return { ...state, restartKey: state.restartKey + 1 };
    case "speed":
      return { ...state, speed: action.rate };
    case "visit":
      return { ...state, visitedLabel: action.label };
  }
}
