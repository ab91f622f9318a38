// One stable handler object for the transcript's blocks, so that the thousands of memoised
// blocks do not redraw on every change of the view; each call reaches the newest handlers.
import { useMemo, useRef, type Dispatch } from "react";
import type { BlockActions } from "../../transcript/TranscriptBlockItem";
import type { MeetingDetailAction } from "./MeetingDetailReducer";
import type { TranscriptEditActions } from "./useTranscriptEdits";

export interface BlockActionsContext {
  seekAndPlay(at: number): void;
  edits: TranscriptEditActions;
  dispatch: Dispatch<MeetingDetailAction>;
}

export function useBlockActions({ seekAndPlay, edits, dispatch }: BlockActionsContext): BlockActions {
  const latest: BlockActions = {
    play: (start) => seekAndPlay(start),
    editBlock: (block, opener) =>
      edits.openSpeakerEditor(block.id, "block", opener, { blockIds: block.segments.filter((s) => !s.deleted).map((s) => s.row.id) }),
    editSegment: (segment, opener) => edits.openSpeakerEditor(segment.row.id, null, opener),
    accept: edits.accept,
    deleteBlock: edits.deleteBlock,
    restoreBlock: (block) => {
      const ids = block.segments.filter((s) => s.deleted).map((s) => s.row.id);
      edits.restore(ids, ids[0]);
    },
    expandRun: (firstId) => dispatch({ type: "expand_run", firstId }),
  };
  const actionsRef = useRef(latest);
  actionsRef.current = latest;
  return useMemo<BlockActions>(
    () => ({
      play: (start) => actionsRef.current.play(start),
      editBlock: (block, opener) => actionsRef.current.editBlock(block, opener),
      editSegment: (segment, opener) => actionsRef.current.editSegment(segment, opener),
      accept: (label, speakerId) => actionsRef.current.accept(label, speakerId),
      deleteBlock: (block) => actionsRef.current.deleteBlock(block),
      restoreBlock: (block) => actionsRef.current.restoreBlock(block),
      expandRun: (firstId) => actionsRef.current.expandRun(firstId),
    }),
    [],
  );
}
