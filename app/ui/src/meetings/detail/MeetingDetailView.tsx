// One meeting: the top bar with its actions, the editable title and summary, the status
// panels, the transcript with its find bar and editors, and the player bar at the bottom.
// The screen's state lives in MeetingDetailReducer; its actions, commands and followers in
// the hooks beside it.
import { useCallback, useDeferredValue, useMemo, useReducer, useRef } from "react";
import { segmentAtOrAfter, segmentIdsAtTime } from "../../engine/PlaybackPosition";
import { useRegistry } from "../../shortcuts/ShortcutContext";
import { findMatches } from "../../transcript/FindMatches";
import { isEditable, touchesDeleted, type TranscriptSelection } from "../../transcript/Selection";
import { TranscriptView } from "../../transcript/TranscriptView";
import { Button } from "../../ui/Button";
import { ErrorText } from "../../ui/ErrorText";
import { Notice } from "../../ui/Notice";
import { PlayerBar } from "../../player/PlayerBar";
import { timelineLength } from "../../player/SpeakerLanes";
import { isPlayerReady, usePlayback } from "../../player/usePlayback";
import { FindBar, type FindBarHandle } from "./FindBar";
import { initialMeetingDetailState, reduceMeetingDetail, type InitialHit, type Overlay } from "./MeetingDetailReducer";
import { MeetingHeading } from "./MeetingHeading";
import { MeetingOverlays } from "./MeetingOverlays";
import { clipError, deleteAllowed, retryAllowed, retryHelps } from "./MeetingRules";
import { MeetingTopBar } from "./MeetingTopBar";
import { ProcessingPanel, type ProcessingState } from "./ProcessingPanel";
import { SelectionToolbar } from "./SelectionToolbar";
import { useBlockActions } from "./useBlockActions";
import { useMeetingActions, useUnassignedNavigation } from "./useMeetingActions";
import { selectionToolbarButtons, useMeetingCommands, useSelectionContext } from "./useMeetingCommands";
import { useMeetingData, useTranscriptData, useViewSettings } from "./useMeetingData";
import { useCursorAcrossReloads, useFadingMessages, useFollowPlayhead, useLoadedFields, useSearchHit, useVoiceprintsOnce } from "./useMeetingFollowers";
import { useTranscriptEdits } from "./useTranscriptEdits";
import { useTranscriptMouse } from "./useTranscriptMouse";
import "./MeetingDetailView.css";

export type { InitialHit } from "./MeetingDetailReducer";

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

export function MeetingDetailView(props: MeetingDetailViewProps) {
  const { meetingId, processing, playbackBlocked } = props;
  const registry = useRegistry();
  const [state, dispatch] = useReducer(reduceMeetingDetail, props.initialHit, initialMeetingDetailState);
  const { selection, overlay, busy } = state;
  const setError = useCallback((message: string | null) => dispatch({ type: "error", message }), []);
  const select = useCallback((chosen: TranscriptSelection | null) => dispatch({ type: "select", selection: chosen }), []);
  const openOverlay = (next: Overlay) => dispatch({ type: "overlay_open", overlay: next });
  const transcript = useRef<HTMLOListElement>(null);
  const region = useRef<HTMLDivElement>(null);
  const menuButton = useRef<HTMLButtonElement>(null);
  const titleField = useRef<HTMLInputElement>(null);
  const findBar = useRef<FindBarHandle>(null);
  const previousUnassigned = useRef<HTMLButtonElement>(null);
  const nextUnassigned = useRef<HTMLButtonElement>(null);

  // Opened at a search hit, the view shows the whole transcript at once: the hit may lie
  // beyond the first part.
  const { data, reload } = useMeetingData(meetingId, props.dataRevision, setError, !props.initialHit);
  const view = useViewSettings(setError);
  const meeting = data?.detail.meeting ?? null;
  useLoadedFields(meeting, view.settings.playbackSpeed, processing.active, reload, dispatch);
  useFadingMessages(state, dispatch);

  const player = usePlayback({
    meeting,
    micSegments: data?.detail.playbackMicSegments ?? [],
    micGate: view.settings.playbackMicGate,
    speed: state.speed,
    settingsLoaded: view.loaded,
    restartKey: state.restartKey,
  });
  const snapshot = player.snapshot;
  const ready = isPlayerReady(snapshot);
  const operating = busy;
  // Actions wait for the whole transcript: they read all of its segments.
  const partial = data !== null && !data.complete;
  const isBusy = busy || state.pendingExports.length > 0 || processing.active || partial;
  const editable = !partial && isEditable(meeting, processing.active || processing.queued);
  const loaded = data !== null;

  const { speakers, blocks, slots, lanes, visible, rowsById, deletedIds, deletedCount, unassigned } = useTranscriptData(data);
  // Marking the matches of a long transcript redraws many blocks: that work follows the
  // typing at a lower priority and is dropped when another key comes, so the field keeps up.
  const findOpen = state.find.open;
  const markedQuery = useDeferredValue(state.find.query);
  const matches = useMemo(() => (findOpen ? findMatches(blocks, markedQuery) : []), [findOpen, blocks, markedQuery]);
  const currentMatch = matches.length === 0 ? -1 : Math.min(state.find.index, matches.length - 1);
  const total = timelineLength(meeting?.duration_s, snapshot.durationS, ...visible.map((s) => s.end));
  const activeIds = useMemo(
    () => (snapshot.status === "playing" || snapshot.status === "paused" ? segmentIdsAtTime(visible, snapshot.currentTimeS) : []),
    [visible, snapshot.status, snapshot.currentTimeS],
  );
  const blockIds = useMemo(() => blocks.map((block) => block.id), [blocks]);
  useCursorAcrossReloads(blockIds, dispatch);

  const moveCursor = (id: number | null) => {
    if (id === null) return;
    dispatch({ type: "cursor", id });
    const element = transcript.current?.querySelector<HTMLElement>(`[data-block-id="${id}"]`) ?? null;
    element?.focus({ preventScroll: true });
    element?.scrollIntoView?.({ block: "nearest" });
  };
  const reveal = useCallback((segmentId: number, align: ScrollLogicalPosition) => {
    const element = transcript.current?.querySelector<HTMLElement>(`[data-segment-id="${segmentId}"]`);
    element?.scrollIntoView?.({ block: align });
  }, []);
  const seekAndPlay = useCallback(
    (at: number) => {
      const target = segmentAtOrAfter(visible, at);
      if (target) reveal(target.id, "nearest");
      void player.client.current?.seek(at, !playbackBlocked).catch(() => undefined);
    },
    [visible, reveal, player.client, playbackBlocked],
  );

  const held = overlay.kind === "speaker" || (findOpen && matches.length > 0);
  useFollowPlayhead({ transcript, region, snapshot, activeIds, held, reveal });
  const complete = data?.complete ?? false;
  const hit = props.initialHit;
  useSearchHit({ hit, complete, ready, findOpen, matches, currentMatch, client: player.client, transcript, dispatch, reveal });
  const eligible = (data?.complete && data.eligible) ?? false;
  const { runtimeIdle, onComputeVoiceprints: compute } = props;
  useVoiceprintsOnce({ meetingId, eligible, runtimeIdle, compute, reload, dispatch });

  const edits = useTranscriptEdits({ ...props, meeting, data, editable, overlay, dispatch, setError, region, transcript, blocks, speakers, rowsById, reload });
  const actions = useMeetingActions({ ...props, meeting, data, state, dispatch, setError, isBusy, ready, player, menuButton, reload });
  const canRetry = meeting !== null && retryAllowed(meeting, props.runtimeIdle, processing);
  const canDelete = meeting !== null && deleteAllowed(meeting, props.runtimeIdle, processing);

  const navigation = useUnassignedNavigation({
    unassigned,
    visitedLabel: state.visitedLabel,
    ready,
    playbackBlocked,
    client: player.client,
    dispatch,
    openSpeakerEditor: edits.openSpeakerEditor,
  });
  const jumpTarget = segmentAtOrAfter(visible, snapshot.currentTimeS);
  const mouse = useTranscriptMouse({ transcript, rowsById, deletedIds, seekAndPlay, select });

  const selectionContext = useSelectionContext(editable, meeting, visible, deletedIds);
  const hasSelectionDeleted = selection !== null && touchesDeleted(selection, selectionContext);
  const toolbarButtons = selection
    ? selectionToolbarButtons({ selection, selectionContext, deletedIds, isBusy, editable, partial, select, edits })
    : [];
  const folderExists = Boolean(data?.folderExists);
  const unassignedCount = unassigned.length;
  const { copy, showFolder } = actions;
  useMeetingCommands({
    state, dispatch, registry, meeting, loaded, folderExists, isBusy, ready, editable, canRetry, canDelete, deletedCount, unassignedCount,
    blocks, blockIds, activeIds, rowsById, matches, selectionContext, edits, copy, showFolder, openOverlay, seekAndPlay, moveCursor,
    transcript, titleField, findBar, previousUnassigned, nextUnassigned,
  });

  const blockActions = useBlockActions({ seekAndPlay, edits, dispatch });

  return (
    <div className="meeting-detail">
      <MeetingTopBar
        title={meeting?.title ?? ""}
        loaded={loaded}
        unassigned={unassigned.length}
        operating={operating}
        busy={isBusy}
        copied={state.copied}
        canRetry={canRetry && meeting?.status !== "error"}
        canDelete={canDelete}
        folderExists={data?.folderExists ?? false}
        deletedCount={deletedCount}
        menuButtonRef={menuButton}
        onBack={props.onBack}
        onCopy={actions.copy}
        onRetry={() => openOverlay({ kind: "retry" })}
        onShowFolder={actions.showFolder}
        onDeletedText={() => openOverlay({ kind: "deleted" })}
        onDelete={() => openOverlay({ kind: "delete" })}
      />
      {state.error ? <ErrorText>{state.error}</ErrorText> : null}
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
          {state.pendingExports.length > 0 && !state.busy ? (
            <Button
              onClick={() =>
                void actions.operate("Saved to database; export failed. Retry export to update the files. ", () => edits.saver.retryExports())
              }
            >
              Retry export
            </Button>
          ) : null}
          <MeetingHeading
            meeting={meeting}
            segments={visible}
            title={state.title}
            titleRef={titleField}
            disabled={isBusy}
            onTitle={(title) => dispatch({ type: "title", title })}
            onCommit={actions.commitTitle}
          />
          {snapshot.status === "unavailable" ? <p className="meeting-audio-status">Audio is not available for this meeting.</p> : null}
          {snapshot.status === "loading" ? <p className="meeting-audio-status">Loading audio...</p> : null}
          <div className="meeting-toast" role="status" aria-live="polite">
            {state.toast}
          </div>
          <div className="meeting-transcript-region" ref={region}>
            {state.find.open ? (
              <FindBar
                ref={findBar}
                query={state.find.query}
                onQueryChange={(query) => dispatch({ type: "find_query", query })}
                current={currentMatch}
                total={matches.length}
                onNext={() => dispatch({ type: "find_step", direction: "next", count: matches.length })}
                onPrevious={() => dispatch({ type: "find_step", direction: "previous", count: matches.length })}
                onClose={() => registry.action("overlay.dismiss")?.run()}
              />
            ) : null}
            {processing.active || processing.queued || meeting.status === "processing" ? (
              <ProcessingPanel processing={processing} />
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
                cursorId={state.cursorId}
                activeIds={activeIds}
                matches={matches}
                currentMatch={currentMatch}
                highlight={
                  overlay.kind === "correct"
                    ? { segmentId: overlay.selection.startSegmentId, from: overlay.selection.startWordIndex ?? 0, to: overlay.selection.endWordIndex ?? 0 }
                    : null
                }
                expandedRuns={state.expandedRuns}
                busy={isBusy}
                actions={blockActions}
                onBlockFocus={(id) => dispatch({ type: "cursor", id })}
                onClick={mouse.onClick}
                onDoubleClick={mouse.onDoubleClick}
                onMouseUp={mouse.onMouseUp}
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
            speed={state.speed}
            onSpeed={actions.changeSpeed}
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
        <SelectionToolbar rect={selection.rect} restoreOnly={hasSelectionDeleted} buttons={toolbarButtons} onDismiss={() => select(null)} />
      ) : null}
      <MeetingOverlays
        state={state}
        dispatch={dispatch}
        meetingId={meetingId}
        meeting={meeting}
        data={data}
        speakers={speakers}
        slots={slots}
        registry={registry}
        playbackBlocked={playbackBlocked}
        snapshot={snapshot}
        client={player.client}
        menuButton={menuButton}
        edits={edits}
        setError={setError}
        onRetry={() => void actions.retry()}
        onDelete={() => void actions.remove()}
      />
    </div>
  );
}
