// The one screen in the main window's content area. Only the meetings list is part of the
// window's first script; the other screens load the first time they are opened.
import { Suspense, type ReactNode } from "react";
import type { InitialHit } from "../meetings/detail/MeetingDetailView";
import { MeetingsListView } from "../meetings/list/MeetingsListView";
import type { MeetingRow } from "../meetings/types";
import type { RecordingSnapshot } from "../recording/RecordingRuntime";
import type { SpeakerDetail } from "../speakers/SpeakerDirectory";
import type { ListMemory } from "../ui/ListMemory";
import { MeetingDetailView, SpeakerDetailView, SpeakersView } from "./LazyViews";
import type { LibraryLists } from "./LibraryLists";


export interface NavigationState {
  screen: "meetings" | "speakers";
  meetingId: number | null;
  speakerId: number | null;
  hit: InitialHit | null;
  returnTo: number | null;
}

/** What a screen may ask of the recording runtime. */
export interface ScreenRuntime {
  retryTranscription(meetingId: number, expectedSpeakers: number | null): Promise<void>;
  deleteMeeting(meetingId: number): Promise<void>;
  computeVoiceprints?(meetingId: number): Promise<{ embeddedSegments: number; skippedSegments: number; unembeddedSegments: number }>;
}

// One object for "nothing in progress", so the list sees no change while nothing runs.
export const noProgress: RecordingSnapshot["progress"] = {};

export interface MainScreenProps {
  /** The loading screen's text while the lists are not shown yet, else null. */
  loadingText: string | null;
  nav: NavigationState;
  lists: LibraryLists;
  snapshot: RecordingSnapshot | null;
  runtime: ScreenRuntime | null;
  memory: ListMemory;
  dataRevision: number;
  speakerDetail: SpeakerDetail | null;
  pages: number;
  onPagesChange(pages: number): void;
  listSearch: { query: string; id: number } | null;
  onListSearchApplied(id: number): void;
  openFromList(id: number, hit?: InitialHit): void;
  onRename(meeting: MeetingRow): void;
  openMeeting(meetingId: number, hit?: InitialHit | null, returnTo?: number | null): void;
  openSpeaker(speakerId: number): void;
  closeMeeting(): void;
  closeSpeaker(): void;
  refreshLibrary(): Promise<void>;
  /** Kept the same function across renders: the meeting screen reloads when it changes. */
  onMeetingChanged(): void;
  onSpeakerChange(affected: readonly number[], showSpeaker?: number): Promise<void>;
}

// The meetings list draws a screenful of rows (on a tall display) first, the rest of its page
// a frame later: the list is on the screen sooner.
const FIRST_LIST_ROWS = 30;

const loadingLine = (text: string) => (
  <p className="loading-line" role="status">
    {text}
  </p>
);

const notReady = (): never => {
  throw new Error("Recording is not ready yet.");
};

export function MainScreen(props: MainScreenProps) {
  const { nav, lists, snapshot, runtime, refreshLibrary } = props;
  const idle = snapshot === null || snapshot.phase === "idle";
  let screen: ReactNode;
  if (props.loadingText !== null) {
    screen = loadingLine(props.loadingText);
  } else if (nav.meetingId !== null) {
    const meetingId = nav.meetingId;
    screen = (
      <MeetingDetailView
        key={meetingId}
        meetingId={meetingId}
        initialHit={nav.hit}
        dataRevision={props.dataRevision}
        runtimeIdle={idle}
        playbackBlocked={!idle}
        processing={{
          active: snapshot?.processing.includes(meetingId) ?? false,
          queued: snapshot?.queued.includes(meetingId) ?? false,
          progress: snapshot?.progress[meetingId] ?? null,
        }}
        onBack={props.closeMeeting}
        onChanged={props.onMeetingChanged}
        onRetryTranscription={async (id, expected) => {
          if (!runtime) notReady();
          await runtime!.retryTranscription(id, expected);
        }}
        onDeleteMeeting={async (id) => {
          if (!runtime) notReady();
          await runtime!.deleteMeeting(id);
          await refreshLibrary();
        }}
        onComputeVoiceprints={runtime?.computeVoiceprints ? (id) => runtime.computeVoiceprints!(id) : undefined}
        onSpeakerConfirmed={async (meetingId, speakerId) => {
          const { rematchForConfirmedSpeaker } = await import("../meetings/detail/SpeakerSaves");
          const result = await rematchForConfirmedSpeaker(meetingId, speakerId);
          await refreshLibrary();
          return result;
        }}
      />
    );
  } else if (nav.speakerId !== null) {
    const detail = props.speakerDetail;
    screen = detail ? (
      <SpeakerDetailView
        key={detail.id}
        detail={detail}
        memory={props.memory}
        onBack={props.closeSpeaker}
        onOpenMeeting={(meetingId) => props.openMeeting(meetingId, null, detail.id)}
        onChanged={props.onSpeakerChange}
      />
    ) : (
      loadingLine("Loading speaker…")
    );
  } else if (nav.screen === "meetings") {
    screen = (
      <MeetingsListView
        meetings={lists.meetings}
        speakerNames={lists.speakerNames}
        unassignedCounts={lists.unassigned}
        progress={snapshot?.progress ?? noProgress}
        pages={props.pages}
        onPagesChange={props.onPagesChange}
        onOpen={props.openFromList}
        onRename={props.onRename}
        memory={props.memory}
        initialSearch={props.listSearch}
        onSearchApplied={props.onListSearchApplied}
        firstRows={FIRST_LIST_ROWS}
      />
    );
  } else {
    screen = (
      <SpeakersView
        rows={lists.directory}
        backfill={snapshot ? snapshot.voiceprintBackfill : null}
        memory={props.memory}
        onOpen={props.openSpeaker}
        onChanged={() => void refreshLibrary()}
      />
    );
  }
  return <Suspense fallback={loadingLine("Loading…")}>{screen}</Suspense>;
}
