// One meeting: the top bar with its actions, the editable title and summary, the status
// panels, the transcript with its find bar and editors, and the player bar at the bottom.
import { useCallback, useDeferredValue, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { errorText } from "../shared/errors";
import { segmentAtOrAfter, segmentIdsAtTime } from "../engine/PlaybackPosition";
import { copyTranscript, renameAndExport, writeExports } from "../exports/Exports";
import { revealItemInDir } from "../host/opener";
import { meetingAppName } from "../recording/AutoRecording";
import { runMeetingOperation } from "../meetings/MeetingOperation";
import { correctWords, countOccurrences, deleteSegments, deleteWords, mergeSegments, restoreSegments } from "../meetings/TranscriptEdits";
import { getDatabase } from "../db/LibraryDatabase";
import { listRules, saveRule } from "../dictionary/DictionaryStore";
import { validateRules } from "../dictionary/DictionaryRules";
import type { SegmentRow } from "../meetings/types";
import { reassignScope, speakerName } from "../meetings/MeetingStore";
import { processingStageLabel } from "../meetings-view/MeetingStatus";
import type { ProgressEntry } from "../recording/RecordingEffects";
import { saveSettings, broadcastSettingsUpdated } from "../settings/SettingsStore";
import { isValidPlaybackSpeed } from "../settings/PlaybackSpeed";
import { SpeakerEditor, type EditorTarget } from "../speaker-editor/SpeakerEditor";
import { nextLabel, previewWindow, previousLabel, unassignedLabels, type EditorScope } from "../speaker-editor/SpeakerChoices";
import { useCommand, useRegistry } from "../shortcuts/ShortcutContext";
import { findMatches, findNext, findPrevious } from "../transcript/FindMatches";
import { readDeletedSelection, readLiveSelection, shiftClickSelection } from "../transcript/LiveSelection";
import {
  BUSY,
  correctReason,
  deleteReason,
  joinReason,
  MIC_SITS_BETWEEN,
  NOT_EDITABLE,
  reassignReason,
  isEditable,
  touchesDeleted,
  type TranscriptSelection,
} from "../transcript/Selection";
import { speakerColorSlots } from "../transcript/SpeakerColors";
import { buildTranscript, type ViewBlock } from "../transcript/TranscriptModel";
import type { BlockActions } from "../transcript/TranscriptBlockItem";
import { TranscriptView } from "../transcript/TranscriptView";
import { cursorFirst, cursorLast, cursorNext, cursorPrevious, cursorReconcile } from "../ui/ListCursorMoves";
import { BluetoothBadge, BLUETOOTH_CALL_QUALITY, WIRED_IS_BETTER, isBluetoothTransport } from "../ui/BluetoothBadge";
import { Button } from "../ui/Button";
import { ConfirmDialog } from "../ui/ConfirmDialog";
import { ErrorText } from "../ui/ErrorText";
import { Notice } from "../ui/Notice";
import { clockOf, formatClockTime } from "../ui/TimeFormat";
import { useTimeFormat } from "../ui/TimeFormatContext";
import { PlayerBar } from "../player/PlayerBar";
import { speakerLanes, timelineLength } from "../player/SpeakerLanes";
import { isPlayerReady, usePlayback } from "../player/usePlayback";
import { CorrectionEditor, type CorrectionScope } from "./CorrectionEditor";
import { DeletedTextDialog } from "./DeletedTextDialog";
import { DictionaryDialog } from "./DictionaryDialog";
import { EditSaver, type SaveResult } from "./EditSaver";
import { FindBar, type FindBarHandle } from "./FindBar";
import { clipError, deleteAllowed, retryAllowed, retryHelps, summaryDate, voiceCount } from "./MeetingRules";
import { MeetingTitleField } from "./MeetingTitleField";
import { MeetingTopBar } from "./MeetingTopBar";
import { SelectionToolbar, type ToolbarButton } from "./SelectionToolbar";
import {
  acceptLabelSuggestion,
  libraryStore,
  recognisedToast,
  saveSpeakerChoice,
  unassignTarget,
  voiceprintToast,
  type SpeakerSaveResult,
} from "./SpeakerSaves";
import { useMeetingData, useViewSettings } from "./useMeetingData";
import "./MeetingDetailView.css";

export interface InitialHit {
  start: number;
  segmentId: number;
  query: string;
}

export interface ProcessingState {
  active: boolean;
  queued: boolean;
  progress: ProgressEntry | null;
}

export interface MeetingDetailViewProps {
  meetingId: number;
  initialHit?: InitialHit | null;
  dataRevision: number;
  runtimeIdle: boolean;
  playbackBlocked: boolean;
  processing: ProcessingState;
  onBack(): void;
  onChanged(): void;
  onRetryTranscription(meetingId: number, expectedSpeakers: number | null): Promise<void>;
  onDeleteMeeting(meetingId: number): Promise<void>;
  onComputeVoiceprints?(meetingId: number): Promise<{ embeddedSegments: number; skippedSegments: number; unembeddedSegments: number }>;
  onSpeakerConfirmed?(meetingId: number, speakerId: number): Promise<{ autoMeetings: readonly number[]; suggestedMeetings: readonly number[] }>;
}

/** How many dictionary replacements the meeting's transcript shows now. */
async function replacementsShown(meetingId: number): Promise<number> {
  const [row] = await (await getDatabase()).select<{ count: number }>(
    "SELECT TOTAL(dictionary_replacements) AS count FROM segments WHERE meeting_id = $1 AND deleted_at IS NULL",
    [meetingId],
  );
  return Number(row?.count ?? 0);
}

const TOAST_MS = 4000;
const COPIED_MS = 2500;
const CLICK_PLAY_MS = 250;

type Overlay =
  | { kind: "none" }
  | { kind: "correct"; selection: TranscriptSelection; occurrences: number; updatedAt: string; opener: Element | null }
  | { kind: "speaker"; target: EditorTarget; restoreScroll: () => void }
  | { kind: "dictionary"; selection: TranscriptSelection; opener: Element | null }
  | { kind: "deleted" }
  | { kind: "retry" }
  | { kind: "delete" };

export function MeetingDetailView(props: MeetingDetailViewProps) {
  const { meetingId, processing, playbackBlocked } = props;
  const registry = useRegistry();
  const timeFormat = useTimeFormat();
  const [error, setError] = useState<string | null>(null);
  const [toast, setToast] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [busy, setBusy] = useState(false);
  const [pendingExports, setPendingExports] = useState<readonly number[]>([]);
  const [overlay, setOverlay] = useState<Overlay>({ kind: "none" });
  const [overlayError, setOverlayError] = useState<string | null>(null);
  const [selection, setSelection] = useState<TranscriptSelection | null>(null);
  const [cursorId, setCursorId] = useState<number | null>(null);
  const [expandedRuns, setExpandedRuns] = useState<ReadonlySet<number>>(new Set());
  const [findOpen, setFindOpen] = useState(Boolean(props.initialHit));
  const [findQuery, setFindQuery] = useState(props.initialHit?.query ?? "");
  const [findIndex, setFindIndex] = useState(props.initialHit ? -1 : 0);
  const [title, setTitle] = useState("");
  const [expected, setExpected] = useState("");
  const [restartKey, setRestartKey] = useState(0);
  const [speed, setSpeed] = useState(1);
  const [visitedLabel, setVisitedLabel] = useState<string | null>(null);
  const transcript = useRef<HTMLOListElement>(null);
  const region = useRef<HTMLDivElement>(null);
  const menuButton = useRef<HTMLButtonElement>(null);
  const titleField = useRef<HTMLInputElement>(null);
  const findBar = useRef<FindBarHandle>(null);
  const previousUnassigned = useRef<HTMLButtonElement>(null);
  const nextUnassigned = useRef<HTMLButtonElement>(null);
  const clickTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const hitApplied = useRef(false);

  // Opened at a search hit, the view shows the whole transcript at once: the hit may lie
  // beyond the first part.
  const { data, reload } = useMeetingData(meetingId, props.dataRevision, setError, !props.initialHit);
  const view = useViewSettings(setError);
  const meeting = data?.detail.meeting ?? null;

  useEffect(() => {
    if (meeting) {
      setTitle(meeting.title);
      setExpected(meeting.expected_speakers === null ? "" : String(meeting.expected_speakers));
    }
  }, [meeting]);
  useEffect(() => {
    if (isValidPlaybackSpeed(view.settings.playbackSpeed)) setSpeed(view.settings.playbackSpeed);
  }, [view.settings.playbackSpeed]);

  // A toast and the "Copied" mark go away on their own.
  useEffect(() => {
    if (toast === null) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  useEffect(() => () => {
    if (clickTimer.current) clearTimeout(clickTimer.current);
  }, []);

  // When this meeting's processing ends the transcript and the audio are new.
  const wasActive = useRef(processing.active);
  useEffect(() => {
    if (wasActive.current && !processing.active) {
      void reload();
      setRestartKey((key) => key + 1);
    }
    wasActive.current = processing.active;
  }, [processing.active, reload]);

  const player = usePlayback({
    meeting,
    micSegments: data?.detail.playbackMicSegments ?? [],
    micGate: view.settings.playbackMicGate,
    speed,
    settingsLoaded: view.loaded,
    restartKey,
  });
  const snapshot = player.snapshot;
  const ready = isPlayerReady(snapshot);
  const operating = busy;
  // Actions wait for the whole transcript: they read all of its segments.
  const partial = data !== null && !data.complete;
  const isBusy = busy || pendingExports.length > 0 || processing.active || partial;
  const editable = !partial && isEditable(meeting, processing.active || processing.queued);

  // Everything drawn from the loaded data, recomputed only when it changes.
  const speakers = useMemo(() => {
    if (!data) return [];
    const byId = new Map([...data.directory, ...data.detail.speakers, ...data.deleted.speakers].map((s) => [s.id, s]));
    return [...byId.values()];
  }, [data]);
  const blocks = useMemo(() => (data ? buildTranscript(data.detail.segments, data.deleted.segments, speakers) : []), [data, speakers]);
  const slots = useMemo(() => speakerColorSlots(data?.detail.segments ?? [], data?.directory ?? []), [data]);
  const lanes = useMemo(() => (data ? speakerLanes(data.detail.segments, speakers) : []), [data, speakers]);
  const visible = data?.detail.segments ?? [];
  const rowsById = useMemo(() => {
    const map = new Map<number, SegmentRow>();
    for (const block of blocks) for (const segment of block.segments) map.set(segment.row.id, segment.row);
    return map;
  }, [blocks]);
  const deletedIds = useMemo(() => new Set(blocks.flatMap((b) => b.segments.filter((s) => s.deleted).map((s) => s.row.id))), [blocks]);
  const deletedCount = data?.deleted.segments.length ?? 0;
  const unassigned = useMemo(() => (data ? unassignedLabels(data.detail.segments, data.candidates) : []), [data]);
  // Marking the matches of a long transcript redraws many blocks: that work follows the
  // typing at a lower priority and is dropped when another key comes, so the field keeps up.
  const markedQuery = useDeferredValue(findQuery);
  const matches = useMemo(() => (findOpen ? findMatches(blocks, markedQuery) : []), [findOpen, blocks, markedQuery]);
  const currentMatch = matches.length === 0 ? -1 : Math.min(findIndex, matches.length - 1);
  const total = timelineLength(meeting?.duration_s, snapshot.durationS, ...visible.map((s) => s.end));
  const activeIds = useMemo(
    () => (snapshot.status === "playing" || snapshot.status === "paused" ? segmentIdsAtTime(visible, snapshot.currentTimeS) : []),
    [visible, snapshot.status, snapshot.currentTimeS],
  );
  const blockIds = useMemo(() => blocks.map((block) => block.id), [blocks]);

  // The block cursor follows the blocks across reloads.
  const previousIds = useRef<readonly number[]>(blockIds);
  useEffect(() => {
    setCursorId((current) => cursorReconcile(blockIds, previousIds.current, current));
    previousIds.current = blockIds;
  }, [blockIds]);

  const blockElement = (id: number) => transcript.current?.querySelector<HTMLElement>(`[data-block-id="${id}"]`) ?? null;
  const segmentElement = (id: number) => transcript.current?.querySelector<HTMLElement>(`[data-segment-id="${id}"]`) ?? null;
  const moveCursor = (id: number | null) => {
    if (id === null) return;
    setCursorId(id);
    const element = blockElement(id);
    element?.focus({ preventScroll: true });
    element?.scrollIntoView?.({ block: "nearest" });
  };

  const reveal = useCallback(
    (segmentId: number, align: ScrollLogicalPosition) => {
      const element = transcript.current?.querySelector<HTMLElement>(`[data-segment-id="${segmentId}"]`);
      element?.scrollIntoView?.({ block: align });
    },
    [],
  );

  const seekAndPlay = useCallback(
    (at: number) => {
      const target = segmentAtOrAfter(visible, at);
      if (target) reveal(target.id, "nearest");
      void player.client.current?.seek(at, !playbackBlocked).catch(() => undefined);
    },
    [visible, reveal, player.client, playbackBlocked],
  );

  // Following the playhead, unless the user scrolled away or something covers it.
  const followed = useRef<number | null>(null);
  useEffect(() => {
    if (overlay.kind === "speaker" || (findOpen && matches.length > 0) || snapshot.status !== "playing") return;
    const first = activeIds[0];
    if (first === undefined || first === followed.current) return;
    const previous = followed.current === null ? null : segmentElement(followed.current);
    const area = region.current?.getBoundingClientRect();
    const inView = !previous || !area || (() => {
      const box = previous.getBoundingClientRect();
      return box.top >= area.top && box.bottom <= area.bottom;
    })();
    followed.current = first;
    if (inView) reveal(first, "nearest");
  }, [activeIds, snapshot.status, overlay.kind, findOpen, matches.length, reveal]);

  // Opened from a transcript search hit: find the query in that segment, centre it, seek there.
  useEffect(() => {
    const hit = props.initialHit;
    if (!hit || hitApplied.current || !data?.complete) return;
    hitApplied.current = true;
    const first = matches.findIndex((match) => match.segmentId === hit.segmentId);
    setFindIndex(first);
    reveal(hit.segmentId, "center");
  }, [props.initialHit, data, matches, reveal]);
  const hitSeeked = useRef(false);
  useEffect(() => {
    if (!props.initialHit || hitSeeked.current || !ready) return;
    hitSeeked.current = true;
    void player.client.current?.seek(props.initialHit.start, false).catch(() => undefined);
  }, [props.initialHit, ready, player.client]);
  useEffect(() => {
    const match = matches[currentMatch];
    if (!findOpen || !match) return;
    transcript.current?.querySelector(`mark[data-match-index="${match.index}"]`)?.scrollIntoView?.({ block: "center" });
  }, [findOpen, currentMatch, matches]);

  // Voiceprints for a meeting that has none yet, once, while nothing records.
  const voiceprintsTried = useRef(false);
  const eligible = (data?.complete && data.eligible) ?? false;
  useEffect(() => {
    const compute = props.onComputeVoiceprints;
    if (voiceprintsTried.current || !eligible || !props.runtimeIdle || !compute) return;
    voiceprintsTried.current = true;
    setBusy(true);
    void compute(meetingId)
      .then(async (outcome) => {
        await reload();
        setToast(voiceprintToast(outcome));
      })
      .catch((failure) => setError(`Could not compute voiceprints. ${errorText(failure)}`))
      .finally(() => setBusy(false));
  }, [eligible, props.runtimeIdle, props.onComputeVoiceprints, meetingId, reload]);

  // The one save pipeline for every change of words and speakers.
  const saver = useMemo(
    () =>
      new EditSaver({
        runMeetingOperation,
        writeExports,
        onChanged: () => props.onChanged(),
        reload,
        rememberScroll: () => {
          const top = region.current?.scrollTop ?? 0;
          return () => {
            if (region.current) region.current.scrollTop = top;
          };
        },
        clearMessages: () => {
          setCopied(false);
          setError(null);
          setToast(null);
        },
        setBusy,
        setError,
        setPendingExports,
      }),
    // The pipeline lives as long as the view shows this meeting; callbacks are read late.
    [reload, props.onChanged],
  );
  const save = <T extends SaveResult>(
    operation: () => Promise<T>,
    onSuccess?: (result: T) => void,
    onDatabaseError?: (message: string) => void,
    onPartialSuccess?: (message: string) => void,
  ) => saver.save(operation, { onSuccess, onDatabaseError: onDatabaseError ?? setError, onPartialSuccess });

  /** Runs a meeting-level operation of this view, reporting its failure with a prefix. */
  const operate = async (prefix: string, action: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await runMeetingOperation(action);
    } catch (failure) {
      setError(`${prefix}${errorText(failure)}`);
    } finally {
      setBusy(false);
    }
  };

  const commitTitle = () => {
    const trimmed = title.trim();
    if (!meeting || isBusy || trimmed === "" || trimmed === meeting.title) {
      setTitle(meeting?.title ?? "");
      return;
    }
    let warning: string | null = null;
    void operate("Could not rename the meeting. ", async () => {
      try {
        warning = await renameAndExport(meeting.id, trimmed);
      } finally {
        props.onChanged();
      }
    })
      .then(reload)
      .then(() => warning !== null && setError(warning));
  };

  const copy = () =>
    void operate("Could not copy. ", async () => {
      await copyTranscript(meetingId);
      setCopied(true);
    });
  const showFolder = () => {
    if (!data?.folderPath || !data.folderExists) return;
    void revealItemInDir(data.folderPath).catch((failure) => setError(`Could not show the meeting folder. ${errorText(failure)}`));
  };

  const canRetry = meeting !== null && retryAllowed(meeting, props.runtimeIdle, processing);
  const canDelete = meeting !== null && deleteAllowed(meeting, props.runtimeIdle, processing);

  const retry = async () => {
    if (!meeting) return;
    player.stop();
    setBusy(true);
    const trimmed = expected.trim();
    try {
      await props.onRetryTranscription(meeting.id, trimmed === "" ? null : Number(trimmed));
      await reload();
      setOverlay({ kind: "none" });
      menuButton.current?.focus();
    } catch (failure) {
      setOverlayError(`Could not retry transcription. ${errorText(failure)}`);
      setRestartKey((key) => key + 1);
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    if (!meeting) return;
    setBusy(true);
    player.stop();
    try {
      await props.onDeleteMeeting(meeting.id);
      props.onBack();
    } catch (failure) {
      setOverlayError(errorText(failure));
      setBusy(false);
    }
  };

  const openOverlay = (next: Overlay) => {
    setOverlayError(null);
    setOverlay(next);
  };
  const closeOverlay = () => setOverlay({ kind: "none" });

  // Where the focus goes once an editor has closed; the modal's own return runs first.
  const focusAfterClose = useRef<(() => HTMLElement | null) | null>(null);
  useLayoutEffect(() => {
    const pick = focusAfterClose.current;
    if (overlay.kind !== "none" || pick === null) return;
    focusAfterClose.current = null;
    pick()?.focus({ preventScroll: true });
  }, [overlay]);
  const blockElementOf = (segmentId: number) => {
    const block = blocksRef.current.find((candidate) => candidate.segments.some((s) => s.row.id === segmentId));
    return block ? blockElement(block.id) : null;
  };
  /** Closes a text editor: back to its opener when nothing was saved, else to the edited block. */
  const closeTextEditor = (opener: Element | null, segmentId: number, saved: boolean) => {
    focusAfterClose.current = () =>
      !saved && opener instanceof HTMLElement && opener.isConnected ? opener : blockElementOf(segmentId);
    closeOverlay();
  };

  // Deleting moves the cursor to the first block at or after where the deleted words were.
  const cursorAfterDelete = (start: number) => () => {
    setCursorId(() => {
      const after = blocksRef.current.find((block) => block.start >= start - 0.001) ?? blocksRef.current[blocksRef.current.length - 1];
      return after?.id ?? null;
    });
  };
  const blocksRef = useRef<ViewBlock[]>(blocks);
  blocksRef.current = blocks;
  const blockOf = (segmentId: number) => blocks.find((block) => block.segments.some((s) => s.row.id === segmentId));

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
        setCursorId(blockOf(focusSegment)?.id ?? null);
        if (inDialog) setOverlayError(null);
      },
      inDialog ? setOverlayError : setError,
    );
  };

  const selectionContext = useMemo(
    () => ({
      editable,
      meeting,
      segments: new Map(visible.map((row) => [row.id, row])),
      deleted: deletedIds,
      systemOrder: visible.filter((row) => row.track === "system").map((row) => row.id),
    }),
    [editable, meeting, visible, deletedIds],
  );

  const spanOf = (chosen: TranscriptSelection) => ({
    startSegmentId: chosen.startSegmentId,
    endSegmentId: chosen.endSegmentId,
    startWordIndex: chosen.startWordIndex ?? 0,
    endWordIndex: chosen.endWordIndex ?? 0,
  });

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
    if (speakerId === null || !props.onSpeakerConfirmed) return;
    props.onSpeakerConfirmed(meetingId, speakerId).then(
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

  const visit = (entry: ReturnType<typeof nextLabel>, opener: HTMLElement) => {
    if (!entry) return;
    setVisitedLabel(entry.label);
    if (!playbackBlocked) {
      const window = previewWindow({ start: entry.firstStart, end: entry.firstEnd });
      void player.client.current?.playPreview(window.from, window.until).catch(() => undefined);
    }
    openSpeakerEditor(entry.firstSegmentId, "label", opener);
  };
  const navigation =
    unassigned.length === 0
      ? null
      : {
          index: Math.max(0, unassigned.findIndex((entry) => entry.label === visitedLabel)),
          count: unassigned.length,
          disabled: !ready,
          currentLabel: visitedLabel,
          onNext: (opener: HTMLElement) => visit(nextLabel(unassigned, visitedLabel), opener),
          onPrevious: (opener: HTMLElement) => visit(previousLabel(unassigned, visitedLabel), opener),
        };

  const changeSpeed = (rate: number) => {
    if (!isValidPlaybackSpeed(rate) || !ready) return;
    setSpeed(rate);
    void player.client.current?.setRate(rate).catch((failure) => setError(`Could not change playback speed. ${errorText(failure)}`));
    void saveSettings({ playbackSpeed: rate })
      .then(() => broadcastSettingsUpdated({ playbackSpeed: rate }))
      .catch((failure) => setError(`Could not save playback speed. ${errorText(failure)}`));
  };

  const jumpTarget = segmentAtOrAfter(visible, snapshot.currentTimeS);

  // Transcript mouse handling: selection first, then click-to-play.
  const onMouseUp = () => {
    const container = transcript.current;
    if (!container) return;
    const live = window.getSelection();
    const context = { container, rows: rowsById };
    const read = readLiveSelection(live, context) ?? readDeletedSelection(live, context, deletedIds);
    setSelection(read);
  };
  // A click on a word anchors a range; a shift-click on another word selects up to it.
  const anchor = useRef<{ segmentId: number; wordIndex: number; element: Element } | null>(null);
  const clickedWord = (target: Element) => {
    const word = target.closest<HTMLElement>("[data-word-index]");
    const segment = word?.closest<HTMLElement>("[data-segment-id]");
    return word && segment ? { segmentId: Number(segment.dataset.segmentId), wordIndex: Number(word.dataset.wordIndex), element: word } : null;
  };
  const shiftClick = (word: NonNullable<ReturnType<typeof clickedWord>>) => {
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
    setSelection(shiftClickSelection(from, word, { container, rows: rowsById }, rect));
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

  const hasSelectionDeleted = selection !== null && touchesDeleted(selection, selectionContext);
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
  const toolbarButtons: ToolbarButton[] = [];
  if (selection && hasSelectionDeleted) {
    const ids = selection.segmentIds.filter((id) => deletedIds.has(id));
    toolbarButtons.push({
      label: "Restore",
      enabled: !isBusy,
      tooltip: isBusy ? BUSY : "Put the deleted words back in the transcript and in exports",
      run: () => {
        setSelection(null);
        restore(ids, ids[0]);
      },
    });
  } else if (selection) {
    const held = isBusy || !editable;
    const busyWhy = editable || partial ? BUSY : NOT_EDITABLE;
    const button = (label: string, reason: string | null, fallback: string, run: () => void, destructive = false): ToolbarButton => ({
      label,
      enabled: !held && reason === null,
      tooltip: held ? busyWhy : (reason ?? fallback),
      run,
      destructive,
    });
    toolbarButtons.push(
      button("Reassign", reassignReason(selection), "Reassign the selected words", () => {
        if (canReassignWords(selection)) reassignWords(selection, null);
      }),
      button("Join", joinReason(selection, selectionContext), "Join the two selected sentences into one", () => join(selection)),
      button("Correct", correctReason(selection, selectionContext), "Correct the selected words", () => openCorrection(selection)),
      button("Dictionary", selection.crossesMic ? MIC_SITS_BETWEEN : null, "Add selected text to dictionary", () => openDictionary(selection)),
      button(
        "Delete",
        deleteReason(selection, selectionContext),
        "Delete the selected words. You can restore them from Deleted text.",
        () => deleteSelection(selection),
        true,
      ),
    );
  }

  // Commands of this screen.
  const focusInTranscript = () => !findOpen && transcript.current !== null && transcript.current.contains(document.activeElement);
  const loaded = data !== null;
  useCommand("meeting.rename-title", { run: () => titleField.current?.select(), isAvailable: () => loaded && !isBusy });
  useCommand("meeting.copy-transcript", { run: copy, isAvailable: () => !isBusy });
  useCommand("meeting.show-in-finder", { run: showFolder, isAvailable: () => !isBusy && Boolean(data?.folderExists) });
  useCommand("meeting.retry-transcription", { run: () => openOverlay({ kind: "retry" }), isAvailable: () => !isBusy && canRetry && meeting?.status !== "error" });
  useCommand("meeting.delete", { run: () => openOverlay({ kind: "delete" }), isAvailable: () => !isBusy && canDelete });
  useCommand("meeting.restore-transcript", { run: () => openOverlay({ kind: "deleted" }), isAvailable: () => !isBusy && deletedCount > 0 });
  useCommand("meeting.find", {
    run: () => {
      setFindOpen(true);
      requestAnimationFrame(() => findBar.current?.focus());
    },
    isAvailable: () => loaded,
  });
  useCommand("meeting.find-next", { run: () => setFindIndex((i) => findNext(i, matches.length)), isAvailable: () => matches.length > 0 }, findOpen);
  useCommand("meeting.find-previous", { run: () => setFindIndex((i) => findPrevious(i, matches.length)), isAvailable: () => matches.length > 0 }, findOpen);
  const segmentMove = (move: (ids: readonly number[], current: number | null) => number | null) => ({
    run: () => moveCursor(move(blockIds, cursorId)),
    isAvailable: () => focusInTranscript() && blockIds.length > 0,
  });
  useCommand("meeting.segment-next", segmentMove(cursorNext));
  useCommand("meeting.segment-previous", segmentMove(cursorPrevious));
  useCommand("meeting.segment-first", segmentMove((ids) => cursorFirst(ids)));
  useCommand("meeting.segment-last", segmentMove((ids) => cursorLast(ids)));
  useCommand("meeting.play-segment", {
    run: () => {
      const block = blocks.find((b) => b.id === cursorId);
      if (block) seekAndPlay(block.start);
    },
    isAvailable: () => focusInTranscript() && ready && cursorId !== null,
  });
  const noEditor = overlay.kind === "none";
  useCommand("meeting.correct-selection", {
    run: () => selection && openCorrection(selection),
    isAvailable: () => !isBusy && noEditor && selection !== null && correctReason(selection, selectionContext) === null,
  });
  useCommand("meeting.join-selection", {
    run: () => selection && join(selection),
    isAvailable: () => !isBusy && noEditor && selection !== null && joinReason(selection, selectionContext) === null,
  });
  useCommand("meeting.delete-transcript", {
    run: () => selection && deleteSelection(selection),
    isAvailable: () => !isBusy && noEditor && selection !== null && deleteReason(selection, selectionContext) === null,
  });
  useCommand("meeting.dictionary-selection", {
    run: () => selection && openDictionary(selection),
    isAvailable: () => !isBusy && selection !== null && !selection.crossesMic && !touchesDeleted(selection, selectionContext),
  });
  useCommand("meeting.restore-block-deleted", {
    run: () => {
      const block = blocks.find((b) => b.id === cursorId);
      const ids = block?.segments.filter((s) => s.deleted).map((s) => s.row.id) ?? [];
      if (ids.length > 0) restore(ids, ids[0]);
    },
    isAvailable: () => !isBusy && (blocks.find((b) => b.id === cursorId)?.segments.some((s) => s.deleted) ?? false),
  });
  // Without a selection: the cursor block's first remote segment, else the one playing now.
  const activeSystemSegment = (): number | null => {
    const block = blocks.find((candidate) => candidate.id === cursorId);
    if (block) return block.segments.find((s) => !s.deleted && s.row.track === "system")?.row.id ?? null;
    return activeIds.find((segmentId) => rowsById.get(segmentId)?.track === "system") ?? null;
  };
  const chipOf = (segmentId: number) => blockElementOf(segmentId)?.querySelector<HTMLElement>(".speaker-chip") ?? null;
  useCommand("meeting.reassign-active", {
    run: () => {
      if (selection) {
        if (!hasSelectionDeleted && canReassignWords(selection)) reassignWords(selection, null);
        return;
      }
      const id = activeSystemSegment();
      if (id !== null) openSpeakerEditor(id, null, chipOf(id));
    },
    isAvailable: () =>
      !isBusy && (selection ? !hasSelectionDeleted && editable && canReassignWords(selection) : activeSystemSegment() !== null),
  });
  useCommand("meeting.unassigned-next", { run: () => nextUnassigned.current?.click(), isAvailable: () => !isBusy && ready && unassigned.length > 0 });
  useCommand("meeting.unassigned-previous", { run: () => previousUnassigned.current?.click(), isAvailable: () => !isBusy && ready && unassigned.length > 0 });
  useCommand(
    "overlay.dismiss",
    {
      run: () => {
        setFindOpen(false);
        setFindQuery("");
        setFindIndex(0);
        transcript.current?.focus({ preventScroll: true });
      },
    },
    findOpen,
  );

  const latestActions = {
    play: (start: number) => seekAndPlay(start),
    editBlock: (block: ViewBlock, opener: HTMLElement) =>
      openSpeakerEditor(block.id, "block", opener, { blockIds: block.segments.filter((s) => !s.deleted).map((s) => s.row.id) }),
    editSegment: (segment: { row: SegmentRow }, opener: HTMLElement) => openSpeakerEditor(segment.row.id, null, opener),
    accept,
    deleteBlock,
    restoreBlock: (block: ViewBlock) => {
      const ids = block.segments.filter((s) => s.deleted).map((s) => s.row.id);
      restore(ids, ids[0]);
    },
    expandRun: (firstId: number) => setExpandedRuns((runs) => new Set([...runs, firstId])),
  };
  // One stable handler object, so that the thousands of memoised blocks do not redraw on
  // every change of the view; each call reaches the newest handlers.
  const actionsRef = useRef(latestActions);
  actionsRef.current = latestActions;
  const blockActions = useMemo<BlockActions>(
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

  const summary = meeting
    ? [
          summaryDate(meeting.started_at),
          formatClockTime(meeting.started_at, timeFormat),
          clockOf(meeting.duration_s ?? 0).replace(/^00:/, ""),
          meeting.trigger_app ? meetingAppName(meeting.trigger_app) : "Manual",
          `${voiceCount(visible)} speakers`,
      ].join(" · ")
    : "";
  const stage = processingStageLabel(processing.progress, processing.queued);

  return (
    <div className="meeting-detail">
      <MeetingTopBar
        title={meeting?.title ?? ""}
        loaded={loaded}
        unassigned={unassigned.length}
        operating={operating}
        busy={isBusy}
        copied={copied}
        canRetry={canRetry && meeting?.status !== "error"}
        canDelete={canDelete}
        folderExists={data?.folderExists ?? false}
        deletedCount={deletedCount}
        menuButtonRef={menuButton}
        onBack={props.onBack}
        onCopy={copy}
        onRetry={() => openOverlay({ kind: "retry" })}
        onShowFolder={showFolder}
        onDeletedText={() => openOverlay({ kind: "deleted" })}
        onDelete={() => openOverlay({ kind: "delete" })}
      />
      {error ? <ErrorText>{error}</ErrorText> : null}
      {!meeting ? (
        <p className="meeting-loading" role="status">
          Loading meeting…
        </p>
      ) : (
        <>
          {meeting.status === "error" ? (
            <Notice tone="warning" role="alert" action={retryHelps(meeting) ? <Button onClick={() => openOverlay({ kind: "retry" })}>Retry transcription</Button> : undefined}>
              {clipError(meeting.error || "Transcription failed.")}
            </Notice>
          ) : null}
          {meeting.status === "ready" && meeting.error ? <Notice tone="info">{clipError(meeting.error)}</Notice> : null}
          {pendingExports.length > 0 && !busy ? (
            <Button
              onClick={() =>
                void operate("Saved to database; export failed. Retry export to update the files. ", () => saver.retryExports())
              }
            >
              Retry export
            </Button>
          ) : null}
          <header className="meeting-heading">
            <div className="meeting-title-row">
              <MeetingTitleField
                ref={titleField}
                value={title}
                onChange={setTitle}
                onCommit={commitTitle}
                onRevert={() => setTitle(meeting.title)}
                disabled={isBusy}
              />
              {isBluetoothTransport(meeting.input_transport) ? (
                <BluetoothBadge
                  variant="interactive"
                  tooltipLabel={`Recorded over Bluetooth · ${meeting.input_name ?? "Bluetooth headset"}. ${BLUETOOTH_CALL_QUALITY}${WIRED_IS_BETTER}`}
                />
              ) : null}
            </div>
            <p className="meeting-summary" title={summary}>
              {summary}
            </p>
          </header>
          {snapshot.status === "unavailable" ? <p className="meeting-audio-status">Audio is not available for this meeting.</p> : null}
          {snapshot.status === "loading" ? <p className="meeting-audio-status">Loading audio...</p> : null}
          <div className="meeting-toast" role="status" aria-live="polite">
            {toast}
          </div>
          <div className="meeting-transcript-region" ref={region}>
            {findOpen ? (
              <FindBar
                ref={findBar}
                query={findQuery}
                onQueryChange={(query) => {
                  setFindQuery(query);
                  setFindIndex(0);
                }}
                current={currentMatch}
                total={matches.length}
                onNext={() => setFindIndex((i) => findNext(i, matches.length))}
                onPrevious={() => setFindIndex((i) => findPrevious(i, matches.length))}
                onClose={() => registry.action("overlay.dismiss")?.run()}
              />
            ) : null}
            {processing.active || processing.queued || meeting.status === "processing" ? (
              <div className="meeting-processing" role="status">
                {processing.active ? (
                  <>
                    <span className="spinner" aria-hidden="true" />
                    <p>Transcribing…</p>
                    <p>{stage.text}</p>
                  </>
                ) : processing.queued ? (
                  <>
                    <p>Transcription queued.</p>
                    <p>It will start when the current job finishes.</p>
                  </>
                ) : (
                  <>
                    <p>Processing is not running.</p>
                    <p>Retry transcription or delete this meeting.</p>
                  </>
                )}
              </div>
            ) : blocks.length === 0 && deletedCount > 0 ? (
              <div className="meeting-all-deleted">
                <p>All transcript text is deleted.</p>
                <Button onClick={() => openOverlay({ kind: "deleted" })}>Deleted text ({deletedCount})</Button>
              </div>
            ) : (
              <TranscriptView
                ref={transcript}
                blocks={blocks}
                slots={slots}
                candidates={data?.candidates ?? []}
                cursorId={cursorId}
                activeIds={activeIds}
                matches={matches}
                currentMatch={currentMatch}
                highlight={
                  overlay.kind === "correct"
                    ? { segmentId: overlay.selection.startSegmentId, from: overlay.selection.startWordIndex ?? 0, to: overlay.selection.endWordIndex ?? 0 }
                    : null
                }
                expandedRuns={expandedRuns}
                busy={isBusy}
                actions={blockActions}
                onBlockFocus={(id) => setCursorId(id)}
                onClick={onClick}
                onDoubleClick={onDoubleClick}
                onMouseUp={onMouseUp}
                onCopy={() => undefined}
              />
            )}
          </div>
          <PlayerBar
            snapshot={snapshot}
            client={player.client}
            playbackBlocked={playbackBlocked}
            skipBackS={view.settings.playbackSkipBackS}
            skipForwardS={view.settings.playbackSkipForwardS}
            speed={speed}
            onSpeed={changeSpeed}
            storedHeight={view.settings.playerBarHeight}
            transcriptRef={region}
            lanes={lanes}
            total={total}
            jumpTarget={jumpTarget !== undefined}
            onJump={() => jumpTarget && reveal(jumpTarget.id, "center")}
            navigation={navigation}
            previousRef={previousUnassigned}
            nextRef={nextUnassigned}
            onError={setError}
            meetingKey={String(meetingId)}
          />
        </>
      )}
      {selection && toolbarButtons.length > 0 && overlay.kind === "none" ? (
        <SelectionToolbar rect={selection.rect} restoreOnly={hasSelectionDeleted} buttons={toolbarButtons} onDismiss={() => setSelection(null)} />
      ) : null}
      {overlay.kind === "correct" ? (
        <CorrectionEditor
          rect={overlay.selection.rect}
          selectedText={overlay.selection.text}
          occurrences={overlay.occurrences}
          registry={registry}
          saving={busy}
          error={overlayError}
          onSave={saveCorrection}
          onClose={() => closeTextEditor(overlay.opener, overlay.selection.startSegmentId, false)}
        />
      ) : null}
      {overlay.kind === "dictionary" ? (
        <DictionaryDialog
          rect={overlay.selection.rect}
          selectedText={overlay.selection.text}
          registry={registry}
          saving={busy}
          error={overlayError}
          onSave={saveDictionary}
          onClose={() => closeTextEditor(overlay.opener, overlay.selection.startSegmentId, false)}
        />
      ) : null}
      {overlay.kind === "speaker" && data ? (
        <SpeakerEditor
          meetingId={meetingId}
          target={overlay.target}
          segments={data.detail.segments}
          speakers={speakers}
          slots={slots}
          registry={registry}
          busy={busy}
          playbackBlocked={playbackBlocked}
          preview={{ playing: snapshot.preview, elapsed: snapshot.currentTimeS - overlay.target.segment.start }}
          onListen={() => {
            if (playbackBlocked) return;
            if (snapshot.preview) void player.client.current?.toggle().catch(() => undefined);
            else {
              const window = previewWindow(overlay.target.segment);
              void player.client.current?.playPreview(window.from, window.until).catch(() => undefined);
            }
          }}
          onSave={saveSpeaker(overlay.target)}
          onUnassign={unassign(overlay.target)}
          onClose={closeSpeakerEditor}
          onError={setError}
        />
      ) : null}
      {overlay.kind === "deleted" && data ? (
        <DeletedTextDialog
          segments={data.deleted.segments}
          speakers={speakers}
          registry={registry}
          busy={busy}
          error={overlayError}
          onRestore={(segment) => restore([segment.id], segment.id, true)}
          onClose={() => {
            closeOverlay();
            menuButton.current?.focus();
          }}
        />
      ) : null}
      {overlay.kind === "retry" && meeting ? (
        <ConfirmDialog
          title={`Retry transcription for “${meeting.title}”?`}
          body="Segments you have not confirmed are re-diarized and their labels reset. Confirmed speaker assignments, the audio and the title are kept."
          confirmLabel="Retry"
          busy={busy}
          error={overlayError}
          registry={registry}
          onConfirm={() => void retry()}
          onCancel={() => {
            closeOverlay();
            menuButton.current?.focus();
          }}
        >
          <label className="retry-speakers">
            Speakers other than you (optional)
            <input type="number" min={1} max={12} step={1} value={expected} onChange={(event) => setExpected(event.target.value)} />
          </label>
          <p className="ui-help-text">Retry runs the same steps on the same audio, so it gives the same speakers unless you enter a number above.</p>
        </ConfirmDialog>
      ) : null}
      {overlay.kind === "delete" && meeting ? (
        <ConfirmDialog
          title={`Delete “${meeting.title}”?`}
          body="This removes the meeting folder, its markdown export, and its database rows."
          confirmLabel="Delete"
          destructive
          busy={busy}
          error={overlayError}
          registry={registry}
          onConfirm={() => void remove()}
          onCancel={closeOverlay}
        />
      ) : null}
    </div>
  );
}
