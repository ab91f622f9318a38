// Every change of words and speakers on the meeting screen, through the one save pipeline:
// deleting and restoring, correcting, joining, dictionary rules from a selection, and the
// speaker editor. After an editor closes the focus goes back where the user was.
import { useLayoutEffect, useMemo, useRef, type Dispatch, type RefObject } from "react";
import { writeExports } from "../../exports/Exports";
import { listRules, saveRule } from "../../dictionary/DictionaryStore";
import { validateRules } from "../../dictionary/DictionaryRules";
import { runMeetingOperation } from "../MeetingOperation";
import { reassignScope, replacementsShown, speakerName } from "../MeetingStore";
import { correctWords, countOccurrences, deleteSegments, deleteWords, mergeSegments, restoreSegments } from "../TranscriptEdits";
import type { MeetingRow, SegmentRow, SpeakerRow } from "../types";
import type { EditorTarget } from "../../speakers/editor/SpeakerEditor";
import type { EditorScope } from "../../speakers/editor/SpeakerChoices";
import type { TranscriptSelection } from "../../transcript/Selection";
import type { ViewBlock } from "../../transcript/TranscriptModel";
import type { CorrectionScope } from "./CorrectionEditor";
import { EditSaver, type SaveResult } from "./EditSaver";
import type { MeetingDetailAction, Overlay } from "./MeetingDetailReducer";
import {
  acceptLabelSuggestion,
  libraryStore,
  recognisedToast,
  saveSpeakerChoice,
  unassignTarget,
  type SpeakerSaveResult,
} from "./SpeakerSaves";
import type { MeetingData } from "./useMeetingData";

export interface TranscriptEditsContext {
  meetingId: number;
  meeting: MeetingRow | null;
  data: MeetingData | null;
  editable: boolean;
  overlay: Overlay;
  dispatch: Dispatch<MeetingDetailAction>;
  setError(message: string | null): void;
  region: RefObject<HTMLDivElement | null>;
  transcript: RefObject<HTMLOListElement | null>;
  blocks: ViewBlock[];
  speakers: SpeakerRow[];
  rowsById: ReadonlyMap<number, SegmentRow>;
  reload(): Promise<void>;
  onChanged(): void;
  onSpeakerConfirmed?(meetingId: number, speakerId: number): Promise<{ autoMeetings: readonly number[]; suggestedMeetings: readonly number[] }>;
}

export const spanOf = (chosen: TranscriptSelection) => ({
  startSegmentId: chosen.startSegmentId,
  endSegmentId: chosen.endSegmentId,
  startWordIndex: chosen.startWordIndex ?? 0,
  endWordIndex: chosen.endWordIndex ?? 0,
});

export function useTranscriptEdits(context: TranscriptEditsContext) {
  const { meetingId, meeting, data, editable, overlay, dispatch, setError, region, transcript, blocks, speakers, rowsById, reload } = context;
  const setToast = (text: string) => dispatch({ type: "toast", text });
  const setOverlayError = (message: string | null) => dispatch({ type: "overlay_error", message });
  const setSelection = (selection: TranscriptSelection | null) => dispatch({ type: "select", selection });
  const openOverlay = (next: Overlay) => dispatch({ type: "overlay_open", overlay: next });
  const closeOverlay = () => dispatch({ type: "overlay_close" });
  const onChanged = context.onChanged;

  // The one save pipeline for every change of words and speakers.
  const saver = useMemo(
    () =>
      new EditSaver({
        runMeetingOperation,
        writeExports,
        onChanged: () => onChanged(),
        reload,
        rememberScroll: () => {
          const top = region.current?.scrollTop ?? 0;
          return () => {
            if (region.current) region.current.scrollTop = top;
          };
        },
        clearMessages: () => dispatch({ type: "clear_messages" }),
        setBusy: (on) => dispatch({ type: "busy", on }),
        setError,
        setPendingExports: (ids) => dispatch({ type: "pending_exports", ids }),
      }),
    // The pipeline lives as long as the view shows this meeting; callbacks are read late.
    [reload, onChanged, region, dispatch, setError],
  );
  const save = <T extends SaveResult>(
    operation: () => Promise<T>,
    onSuccess?: (result: T) => void,
    onDatabaseError?: (message: string) => void,
    onPartialSuccess?: (message: string) => void,
  ) => saver.save(operation, { onSuccess, onDatabaseError: onDatabaseError ?? setError, onPartialSuccess });

  const blockElement = (id: number) => transcript.current?.querySelector<HTMLElement>(`[data-block-id="${id}"]`) ?? null;
  const blocksRef = useRef<ViewBlock[]>(blocks);
  blocksRef.current = blocks;
  const blockOf = (segmentId: number) => blocks.find((block) => block.segments.some((s) => s.row.id === segmentId));
  const blockElementOf = (segmentId: number) => {
    const block = blocksRef.current.find((candidate) => candidate.segments.some((s) => s.row.id === segmentId));
    return block ? blockElement(block.id) : null;
  };

  // Where the focus goes once an editor has closed; the modal's own return runs first.
  const focusAfterClose = useRef<(() => HTMLElement | null) | null>(null);
  useLayoutEffect(() => {
    const pick = focusAfterClose.current;
    if (overlay.kind !== "none" || pick === null) return;
    focusAfterClose.current = null;
    pick()?.focus({ preventScroll: true });
  }, [overlay]);
  /** Closes a text editor: back to its opener when nothing was saved, else to the edited block. */
  const closeTextEditor = (opener: Element | null, segmentId: number, saved: boolean) => {
    focusAfterClose.current = () =>
      !saved && opener instanceof HTMLElement && opener.isConnected ? opener : blockElementOf(segmentId);
    closeOverlay();
  };

  // Deleting moves the cursor to the first block at or after where the deleted words were.
  const cursorAfterDelete = (start: number) => () => {
    const after = blocksRef.current.find((block) => block.start >= start - 0.001) ?? blocksRef.current[blocksRef.current.length - 1];
    dispatch({ type: "cursor", id: after?.id ?? null });
  };

  const deleteBlock = (block: ViewBlock) => {
    if (!meeting || !editable) return;
    const ids = block.segments.filter((s) => !s.deleted).map((s) => s.row.id);
    void save(() => deleteSegments(meeting.id, ids, meeting.updated_at), cursorAfterDelete(block.start));
  };
  const restore = (ids: readonly number[], focusSegment: number, inDialog = false) => {
    if (!meeting) return;
    void save(
      () => restoreSegments(meeting.id, ids, meeting.updated_at),
      () => {
        dispatch({ type: "cursor", id: blockOf(focusSegment)?.id ?? null });
        if (inDialog) setOverlayError(null);
      },
      inDialog ? setOverlayError : setError,
    );
  };

  const openCorrection = (chosen: TranscriptSelection) => {
    if (!data || !meeting) return;
    const occurrences = countOccurrences(data.detail, spanOf(chosen));
    setSelection(null);
    openOverlay({ kind: "correct", selection: chosen, occurrences, updatedAt: meeting.updated_at, opener: document.activeElement });
  };
  const saveCorrection = (replacement: string, scope: CorrectionScope, addToDictionary: boolean) => {
    if (overlay.kind !== "correct") return;
    const { selection: chosen, updatedAt, opener } = overlay;
    void save(
      () =>
        correctWords({ meetingId, span: spanOf(chosen), expectedUpdatedAt: updatedAt }, replacement, {
          scope: scope === "meeting" ? "meeting" : "selection",
          addToDictionary,
        }),
      (result) => {
        closeTextEditor(opener, chosen.startSegmentId, true);
        if (result.occurrences > 1) setToast(`${result.occurrences} occurrences corrected`);
      },
      setOverlayError,
      () => closeTextEditor(opener, chosen.startSegmentId, true),
    );
  };

  // A dictionary rule from the selection; its own validation speaks for itself, a failed
  // write is named as such.
  const openDictionary = (chosen: TranscriptSelection) => {
    setSelection(null);
    openOverlay({ kind: "dictionary", selection: chosen, opener: document.activeElement });
  };
  const saveDictionary = async (source: string, replacement: string) => {
    if (overlay.kind !== "dictionary") return;
    const { selection: chosen, opener } = overlay;
    const [rule] = validateRules([...(await listRules()), { source, replacement }]).slice(-1);
    setOverlayError(null);
    await save(
      () => saveRule(rule),
      () => {
        closeTextEditor(opener, chosen.startSegmentId, true);
        void replacementsShown(meetingId).then(
          (count) => setToast(`${count} replacements applied`),
          () => undefined,
        );
      },
      (message) => setOverlayError(`Could not save dictionary rule. ${message}`),
      () => closeTextEditor(opener, chosen.startSegmentId, true),
    );
  };

  const join = (chosen: TranscriptSelection) => {
    setSelection(null);
    void save(
      async () => {
        await mergeSegments(chosen.startSegmentId, chosen.endSegmentId);
        return { readyIds: [meetingId] };
      },
      undefined,
      (message) => setError(`Could not join segments. ${message}`),
    );
  };
  const deleteSelection = (chosen: TranscriptSelection) => {
    if (!meeting) return;
    const start = blockOf(chosen.startSegmentId)?.start ?? 0;
    setSelection(null);
    void save(() => deleteWords({ meetingId, span: spanOf(chosen), expectedUpdatedAt: meeting.updated_at }), cursorAfterDelete(start));
  };

  const openSpeakerEditor = (segmentId: number, scope: EditorScope | null, opener: HTMLElement | null, extra: Partial<EditorTarget> = {}) => {
    const segment = data?.detail.segments.find((row) => row.id === segmentId);
    if (!segment) return;
    const top = region.current?.scrollTop ?? 0;
    const restoreScroll = () => {
      if (region.current) region.current.scrollTop = top;
    };
    openOverlay({ kind: "speaker", target: { segment, scope: scope ?? reassignScope(segment), opener, ...extra }, restoreScroll });
  };
  /** Closes the speaker editor: the transcript back where it was, focus on the opener or the block. */
  const closeSpeakerEditor = () => {
    if (overlay.kind !== "speaker") return;
    const { target, restoreScroll } = overlay;
    focusAfterClose.current = () => {
      restoreScroll();
      return target.opener?.isConnected ? target.opener : blockElementOf(target.segment.id);
    };
    closeOverlay();
  };

  // A confirmed speaker may now be recognised in earlier meetings too; that only informs.
  const speakersRef = useRef(speakers);
  speakersRef.current = speakers;
  const speakerConfirmed = (speakerId: number | null) => {
    if (speakerId === null || !context.onSpeakerConfirmed) return;
    context.onSpeakerConfirmed(meetingId, speakerId).then(
      (result) => {
        const name = speakersRef.current.find((speaker) => speaker.id === speakerId)?.display_name ?? null;
        const text = recognisedToast(name, result);
        if (text !== null) setToast(text);
      },
      (failure) => console.warn("Retroactive speaker matching failed", failure),
    );
  };
  const saveSpeaker = (target: EditorTarget) => (choice: number | { newName: string }, scope: EditorScope) =>
    void save<SpeakerSaveResult>(
      () => saveSpeakerChoice(libraryStore, meetingId, meeting?.updated_at ?? "", target, scope, choice),
      (result) => {
        closeSpeakerEditor();
        speakerConfirmed(result.speakerId);
      },
      (message) => setError(`Could not finish saving. ${message}`),
      closeSpeakerEditor,
    );
  const unassign = (target: EditorTarget) => (scope: EditorScope) =>
    void save(
      () => unassignTarget(libraryStore, meetingId, target, scope),
      closeSpeakerEditor,
      (message) => setError(`Could not unassign speaker. ${message}`),
      closeSpeakerEditor,
    );
  const accept = (label: string, speakerId: number) =>
    void save<SpeakerSaveResult>(
      () => acceptLabelSuggestion(libraryStore, meetingId, label, speakerId),
      (result) => speakerConfirmed(result.speakerId),
      (message) => setError(`Could not accept suggestion. ${message}`),
    );

  /** The selection's words can be given to another speaker (both ends on the system track). */
  const canReassignWords = (chosen: TranscriptSelection) =>
    !chosen.crossesMic &&
    chosen.startWordIndex !== null &&
    chosen.endWordIndex !== null &&
    rowsById.get(chosen.startSegmentId)?.track === "system" &&
    rowsById.get(chosen.endSegmentId)?.track === "system";
  const reassignWords = (chosen: TranscriptSelection, opener: HTMLElement | null) => {
    const ids = chosen.segmentIds.filter((id) => rowsById.get(id)?.track === "system");
    const names = [...new Set(ids.map((id) => speakerName(rowsById.get(id)!, speakers)))];
    setSelection(null);
    openSpeakerEditor(ids[0] ?? chosen.startSegmentId, "segment", opener, {
      wordSpan: spanOf(chosen),
      selectedText: chosen.text,
      fromNames: names,
    });
  };

  return {
    saver,
    blockElement,
    blockElementOf,
    closeTextEditor,
    deleteBlock,
    restore,
    openCorrection,
    saveCorrection,
    openDictionary,
    saveDictionary,
    join,
    deleteSelection,
    openSpeakerEditor,
    closeSpeakerEditor,
    saveSpeaker,
    unassign,
    accept,
    canReassignWords,
    reassignWords,
  };
}

export type TranscriptEditActions = ReturnType<typeof useTranscriptEdits>;
