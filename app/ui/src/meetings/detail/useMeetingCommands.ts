// The meeting screen's commands (keyboard, command bar and menus) and the buttons of the
// toolbar over a selection; each is offered only while it can do something.
import { useMemo, type Dispatch, type RefObject } from "react";
import type { MeetingRow, SegmentRow } from "../types";
import { useCommand, type useRegistry } from "../../shortcuts/ShortcutContext";
import {
  BUSY,
  correctReason,
  deleteReason,
  joinReason,
  MIC_SITS_BETWEEN,
  NOT_EDITABLE,
  reassignReason,
  touchesDeleted,
  type SelectionContext,
  type TranscriptSelection,
} from "../../transcript/Selection";
import type { FindMatch } from "../../transcript/FindMatches";
import type { ViewBlock } from "../../transcript/TranscriptModel";
import { cursorFirst, cursorLast, cursorNext, cursorPrevious } from "../../ui/ListCursorMoves";
import type { FindBarHandle } from "./FindBar";
import type { MeetingDetailAction, MeetingDetailState, Overlay } from "./MeetingDetailReducer";
import type { ToolbarButton } from "./SelectionToolbar";
import type { TranscriptEditActions } from "./useTranscriptEdits";

export interface MeetingCommandsContext {
  state: MeetingDetailState;
  dispatch: Dispatch<MeetingDetailAction>;
  registry: ReturnType<typeof useRegistry>;
  meeting: MeetingRow | null;
  loaded: boolean;
  folderExists: boolean;
  isBusy: boolean;
  ready: boolean;
  editable: boolean;
  canRetry: boolean;
  canDelete: boolean;
  deletedCount: number;
  unassignedCount: number;
  blocks: ViewBlock[];
  blockIds: readonly number[];
  activeIds: readonly number[];
  rowsById: ReadonlyMap<number, SegmentRow>;
  matches: readonly FindMatch[];
  selectionContext: SelectionContext;
  transcript: RefObject<HTMLOListElement | null>;
  titleField: RefObject<HTMLInputElement | null>;
  findBar: RefObject<FindBarHandle | null>;
  previousUnassigned: RefObject<HTMLButtonElement | null>;
  nextUnassigned: RefObject<HTMLButtonElement | null>;
  edits: TranscriptEditActions;
  copy(): void;
  showFolder(): void;
  openOverlay(next: Overlay): void;
  seekAndPlay(at: number): void;
  moveCursor(id: number | null): void;
}

/** What the selection rules read about the transcript. */
export function useSelectionContext(
  editable: boolean,
  meeting: MeetingRow | null,
  visible: readonly SegmentRow[],
  deleted: ReadonlySet<number>,
): SelectionContext {
  return useMemo(
    () => ({
      editable,
      meeting,
      segments: new Map(visible.map((row) => [row.id, row])),
      deleted,
      systemOrder: visible.filter((row) => row.track === "system").map((row) => row.id),
    }),
    [editable, meeting, visible, deleted],
  );
}

export interface ToolbarContext {
  selection: TranscriptSelection;
  selectionContext: SelectionContext;
  deletedIds: ReadonlySet<number>;
  isBusy: boolean;
  editable: boolean;
  partial: boolean;
  select(selection: TranscriptSelection | null): void;
  edits: TranscriptEditActions;
}

/** The toolbar over a selection: Restore for deleted words, else the edits with why one is held. */
export function selectionToolbarButtons({ selection, selectionContext, deletedIds, isBusy, editable, partial, select, edits }: ToolbarContext): ToolbarButton[] {
  if (touchesDeleted(selection, selectionContext)) {
    const ids = selection.segmentIds.filter((id) => deletedIds.has(id));
    return [
      {
        label: "Restore",
        enabled: !isBusy,
        tooltip: isBusy ? BUSY : "Put the deleted words back in the transcript and in exports",
        run: () => {
          select(null);
          edits.restore(ids, ids[0]);
        },
      },
    ];
  }
  const held = isBusy || !editable;
  const busyWhy = editable || partial ? BUSY : NOT_EDITABLE;
  const button = (label: string, reason: string | null, fallback: string, run: () => void, destructive = false): ToolbarButton => ({
    label,
    enabled: !held && reason === null,
    tooltip: held ? busyWhy : (reason ?? fallback),
    run,
    destructive,
  });
  return [
    button("Reassign", reassignReason(selection), "Reassign the selected words", () => {
      if (edits.canReassignWords(selection)) edits.reassignWords(selection, null);
    }),
    button("Join", joinReason(selection, selectionContext), "Join the two selected sentences into one", () => edits.join(selection)),
    button("Correct", correctReason(selection, selectionContext), "Correct the selected words", () => edits.openCorrection(selection)),
    button("Dictionary", selection.crossesMic ? MIC_SITS_BETWEEN : null, "Add selected text to dictionary", () => edits.openDictionary(selection)),
    button(
      "Delete",
      deleteReason(selection, selectionContext),
      "Delete the selected words. You can restore them from Deleted text.",
      () => edits.deleteSelection(selection),
      true,
    ),
  ];
}

export function useMeetingCommands(context: MeetingCommandsContext): void {
  const { state, dispatch, meeting, loaded, isBusy, ready, editable, blocks, blockIds, activeIds, rowsById, matches, selectionContext, edits } = context;
  const { selection, cursorId, overlay } = state;
  const findOpen = state.find.open;
  const { transcript } = context;
  const openOverlay = context.openOverlay;

  const focusInTranscript = () => !findOpen && transcript.current !== null && transcript.current.contains(document.activeElement);
  useCommand("meeting.rename-title", { run: () => context.titleField.current?.select(), isAvailable: () => loaded && !isBusy });
  useCommand("meeting.copy-transcript", { run: context.copy, isAvailable: () => !isBusy });
  useCommand("meeting.show-in-finder", { run: context.showFolder, isAvailable: () => !isBusy && context.folderExists });
  useCommand("meeting.retry-transcription", {
    run: () => openOverlay({ kind: "retry" }),
    isAvailable: () => !isBusy && context.canRetry && meeting?.status !== "error",
  });
  useCommand("meeting.delete", { run: () => openOverlay({ kind: "delete" }), isAvailable: () => !isBusy && context.canDelete });
  useCommand("meeting.restore-transcript", { run: () => openOverlay({ kind: "deleted" }), isAvailable: () => !isBusy && context.deletedCount > 0 });
  useCommand("meeting.find", {
    run: () => {
      dispatch({ type: "find_open" });
      requestAnimationFrame(() => context.findBar.current?.focus());
    },
    isAvailable: () => loaded,
  });
  useCommand(
    "meeting.find-next",
    { run: () => dispatch({ type: "find_step", direction: "next", count: matches.length }), isAvailable: () => matches.length > 0 },
    findOpen,
  );
  useCommand(
    "meeting.find-previous",
    { run: () => dispatch({ type: "find_step", direction: "previous", count: matches.length }), isAvailable: () => matches.length > 0 },
    findOpen,
  );
  const segmentMove = (move: (ids: readonly number[], current: number | null) => number | null) => ({
    run: () => context.moveCursor(move(blockIds, cursorId)),
    isAvailable: () => focusInTranscript() && blockIds.length > 0,
  });
  useCommand("meeting.segment-next", segmentMove(cursorNext));
  useCommand("meeting.segment-previous", segmentMove(cursorPrevious));
  useCommand("meeting.segment-first", segmentMove((ids) => cursorFirst(ids)));
  useCommand("meeting.segment-last", segmentMove((ids) => cursorLast(ids)));
  useCommand("meeting.play-segment", {
    run: () => {
      const block = blocks.find((b) => b.id === cursorId);
      if (block) context.seekAndPlay(block.start);
    },
    isAvailable: () => focusInTranscript() && ready && cursorId !== null,
  });
  const noEditor = overlay.kind === "none";
  useCommand("meeting.correct-selection", {
    run: () => selection && edits.openCorrection(selection),
    isAvailable: () => !isBusy && noEditor && selection !== null && correctReason(selection, selectionContext) === null,
  });
  useCommand("meeting.join-selection", {
    run: () => selection && edits.join(selection),
    isAvailable: () => !isBusy && noEditor && selection !== null && joinReason(selection, selectionContext) === null,
  });
  useCommand("meeting.delete-transcript", {
    run: () => selection && edits.deleteSelection(selection),
    isAvailable: () => !isBusy && noEditor && selection !== null && deleteReason(selection, selectionContext) === null,
  });
  useCommand("meeting.dictionary-selection", {
    run: () => selection && edits.openDictionary(selection),
    isAvailable: () => !isBusy && selection !== null && !selection.crossesMic && !touchesDeleted(selection, selectionContext),
  });
  useCommand("meeting.restore-block-deleted", {
    run: () => {
      const block = blocks.find((b) => b.id === cursorId);
      const ids = block?.segments.filter((s) => s.deleted).map((s) => s.row.id) ?? [];
      if (ids.length > 0) edits.restore(ids, ids[0]);
    },
    isAvailable: () => !isBusy && (blocks.find((b) => b.id === cursorId)?.segments.some((s) => s.deleted) ?? false),
  });
  // Without a selection: the cursor block's first remote segment, else the one playing now.
  const activeSystemSegment = (): number | null => {
    const block = blocks.find((candidate) => candidate.id === cursorId);
    if (block) return block.segments.find((s) => !s.deleted && s.row.track === "system")?.row.id ?? null;
    return activeIds.find((segmentId) => rowsById.get(segmentId)?.track === "system") ?? null;
  };
  const chipOf = (segmentId: number) => edits.blockElementOf(segmentId)?.querySelector<HTMLElement>(".speaker-chip") ?? null;
  const hasSelectionDeleted = selection !== null && touchesDeleted(selection, selectionContext);
  useCommand("meeting.reassign-active", {
    run: () => {
      if (selection) {
        if (!hasSelectionDeleted && edits.canReassignWords(selection)) edits.reassignWords(selection, null);
        return;
      }
      const id = activeSystemSegment();
      if (id !== null) edits.openSpeakerEditor(id, null, chipOf(id));
    },
    isAvailable: () =>
      !isBusy && (selection ? !hasSelectionDeleted && editable && edits.canReassignWords(selection) : activeSystemSegment() !== null),
  });
  const hasUnassigned = () => !isBusy && ready && context.unassignedCount > 0;
  useCommand("meeting.unassigned-next", { run: () => context.nextUnassigned.current?.click(), isAvailable: hasUnassigned });
  useCommand("meeting.unassigned-previous", { run: () => context.previousUnassigned.current?.click(), isAvailable: hasUnassigned });
  useCommand(
    "overlay.dismiss",
    {
      run: () => {
        dispatch({ type: "find_close" });
        transcript.current?.focus({ preventScroll: true });
      },
    },
    findOpen,
  );
}
