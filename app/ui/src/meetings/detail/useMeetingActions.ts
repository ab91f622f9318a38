// The meeting-level actions of the meeting screen: renaming, copying the transcript,
// showing the folder, retrying the transcription, deleting the meeting and the playback speed.
import type { Dispatch, RefObject } from "react";
import { copyTranscript, renameAndExport } from "../../exports/Exports";
import { revealMeetingFolder } from "../../exports/MeetingFolders";
import { runMeetingOperation } from "../MeetingOperation";
import type { MeetingRow } from "../types";
import { isValidPlaybackSpeed } from "../../settings/PlaybackSpeed";
import { broadcastSettingsUpdated, saveSettings } from "../../settings/SettingsStore";
import { errorText } from "../../shared/errors";
import type { PlaybackClient } from "../../engine/PlaybackClient";
import { nextLabel, previewWindow, previousLabel, type unassignedLabels } from "../../speakers/editor/SpeakerChoices";
import type { MeetingDetailAction, MeetingDetailState } from "./MeetingDetailReducer";
import type { TranscriptEditActions } from "./useTranscriptEdits";
import type { MeetingData } from "./useMeetingData";

export interface MeetingActionsContext {
  meetingId: number;
  meeting: MeetingRow | null;
  data: MeetingData | null;
  state: MeetingDetailState;
  dispatch: Dispatch<MeetingDetailAction>;
  setError(message: string | null): void;
  isBusy: boolean;
  ready: boolean;
  player: { stop(): void; client: RefObject<PlaybackClient | null> };
  menuButton: RefObject<HTMLButtonElement | null>;
  reload(): Promise<void>;
  onBack(): void;
  onChanged(): void;
  onRetryTranscription(meetingId: number, expectedSpeakers: number | null): Promise<void>;
  onDeleteMeeting(meetingId: number): Promise<void>;
}

export function useMeetingActions(context: MeetingActionsContext) {
  const { meetingId, meeting, data, state, dispatch, setError, isBusy, player, reload } = context;
  const setBusy = (on: boolean) => dispatch({ type: "busy", on });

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
    const trimmed = state.title.trim();
    if (!meeting || isBusy || trimmed === "" || trimmed === meeting.title) {
      dispatch({ type: "title", title: meeting?.title ?? "" });
      return;
    }
    let warning: string | null = null;
    void operate("Could not rename the meeting. ", async () => {
      try {
        warning = await renameAndExport(meeting.id, trimmed);
      } finally {
        context.onChanged();
      }
    })
      .then(reload)
      .then(() => warning !== null && setError(warning));
  };

  const copy = () =>
    void operate("Could not copy. ", async () => {
      await copyTranscript(meetingId);
      dispatch({ type: "copied", on: true });
    });
  const showFolder = () => {
    if (!data?.folderPath || !data.folderExists) return;
    void revealMeetingFolder(data.folderPath).catch((failure) => setError(`Could not show the meeting folder. ${errorText(failure)}`));
  };

  const retry = async () => {
    if (!meeting) return;
    player.stop();
    setBusy(true);
    const trimmed = state.expected.trim();
    try {
      await context.onRetryTranscription(meeting.id, trimmed === "" ? null : Number(trimmed));
      await reload();
      dispatch({ type: "overlay_close" });
      context.menuButton.current?.focus();
    } catch (failure) {
      dispatch({ type: "overlay_error", message: `Could not retry transcription. ${errorText(failure)}` });
      dispatch({ type: "restart_audio" });
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    if (!meeting) return;
    setBusy(true);
    player.stop();
    try {
      await context.onDeleteMeeting(meeting.id);
      context.onBack();
    } catch (failure) {
      dispatch({ type: "overlay_error", message: errorText(failure) });
      setBusy(false);
    }
  };

  const changeSpeed = (rate: number) => {
    if (!isValidPlaybackSpeed(rate) || !context.ready) return;
    dispatch({ type: "speed", rate });
    void player.client.current?.setRate(rate).catch((failure) => setError(`Could not change playback speed. ${errorText(failure)}`));
    void saveSettings({ playbackSpeed: rate })
      .then(() => broadcastSettingsUpdated({ playbackSpeed: rate }))
      .catch((failure) => setError(`Could not save playback speed. ${errorText(failure)}`));
  };

  return { operate, commitTitle, copy, showFolder, retry, remove, changeSpeed };
}

export interface UnassignedContext {
  unassigned: ReturnType<typeof unassignedLabels>;
  visitedLabel: string | null;
  ready: boolean;
  playbackBlocked: boolean;
  client: RefObject<PlaybackClient | null>;
  dispatch: Dispatch<MeetingDetailAction>;
  openSpeakerEditor: TranscriptEditActions["openSpeakerEditor"];
}

/**
 * The player's arrows through the labels no speaker is given yet: each visit plays a
 * little of the label's first segment and opens the speaker editor on it.
 */
export function useUnassignedNavigation({ unassigned, visitedLabel, ready, playbackBlocked, client, dispatch, openSpeakerEditor }: UnassignedContext) {
  const visit = (entry: ReturnType<typeof nextLabel>, opener: HTMLElement) => {
    if (!entry) return;
    dispatch({ type: "visit", label: entry.label });
    if (!playbackBlocked) {
      const window = previewWindow({ start: entry.firstStart, end: entry.firstEnd });
      void client.current?.playPreview(window.from, window.until).catch(() => undefined);
    }
    openSpeakerEditor(entry.firstSegmentId, "label", opener);
  };
  return unassigned.length === 0
    ? null
    : {
        index: Math.max(0, unassigned.findIndex((entry) => entry.label === visitedLabel)),
        count: unassigned.length,
        disabled: !ready,
        currentLabel: visitedLabel,
        onNext: (opener: HTMLElement) => visit(nextLabel(unassigned, visitedLabel), opener),
        onPrevious: (opener: HTMLElement) => visit(previousLabel(unassigned, visitedLabel), opener),
      };
}
