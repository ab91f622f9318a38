// The meeting view's player: one playback client per meeting, restarted when its audio or
// the microphone gate changes, and the snapshot the bar and the transcript show.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../shared/errors";
import { openPlayback, type PlaybackClient, type PlaybackSnapshot } from "../engine/PlaybackClient";
import { micGateWindows } from "../engine/PlaybackPosition";
import type { MeetingRow, SegmentRow } from "../meetings/types";
import { folderAccessDeniedMessage, isAccessRefusal } from "../ui/FolderAccess";
import { resolvePlaybackSource } from "./PlaybackSource";

export const loadingSnapshot = (): PlaybackSnapshot => ({
  status: "loading",
  currentTimeS: 0,
  durationS: 0,
  rate: 1,
  muted: { mic: false, system: false },
  message: "",
  preview: false,
});

export const isPlayerReady = (snapshot: PlaybackSnapshot): boolean =>
  snapshot.status !== "loading" && snapshot.status !== "error" && snapshot.status !== "unavailable";

export interface PlaybackInputs {
  meeting: Pick<MeetingRow, "id" | "folder" | "root_directory" | "audio_deleted_at"> | null;
  micSegments: ReadonlyArray<Pick<SegmentRow, "start" | "end">>;
  micGate: boolean;
  speed: number;
  settingsLoaded: boolean;
  restartKey: number;
}

export function usePlayback({ meeting, micSegments, micGate, speed, settingsLoaded, restartKey }: PlaybackInputs) {
  const [snapshot, setSnapshot] = useState<PlaybackSnapshot>(loadingSnapshot);
  const client = useRef<PlaybackClient | null>(null);
  const speedRef = useRef(speed);
  speedRef.current = speed;
  const segmentsRef = useRef(micSegments);
  segmentsRef.current = micSegments;
  const key = meeting ? `${meeting.id}\u0000${meeting.folder}\u0000${meeting.root_directory}\u0000${meeting.audio_deleted_at}` : "";

  useEffect(() => {
    if (!settingsLoaded || meeting === null) return;
    const cancel = new AbortController();
    let opened: PlaybackClient | null = null;
    let unsubscribe: (() => void) | null = null;
    void (async () => {
      try {
        const source = await resolvePlaybackSource(meeting);
        if (cancel.signal.aborted) return;
        const gate = micGate ? micGateWindows(segmentsRef.current.map((segment) => ({ start: segment.start, end: segment.end }))) : null;
        const startRate = speedRef.current;
        opened = await openPlayback(source, {}, { micGate: gate, rate: startRate, signal: cancel.signal });
        if (cancel.signal.aborted) {
          opened.dispose();
          return;
        }
        client.current = opened;
        // The speed may have changed while the client was starting.
        for (let tries = 0; tries < 3 && opened.snapshot().rate !== speedRef.current; tries++) {
          await opened.setRate(speedRef.current).catch(() => undefined);
        }
        setSnapshot(opened.snapshot());
        unsubscribe = opened.subscribe(setSnapshot);
      } catch (error) {
        if (cancel.signal.aborted) return;
        const message = isAccessRefusal(error) ? folderAccessDeniedMessage : `Could not load audio for this meeting. ${errorText(error)}`;
        setSnapshot({ ...loadingSnapshot(), status: "error", message });
      }
    })();
    return () => {
      cancel.abort();
      unsubscribe?.();
      opened?.dispose();
      if (client.current === opened) client.current = null;
      setSnapshot(loadingSnapshot());
    };
    // Restart only on what changes the audio or the gate; the rest is read through refs.
  }, [key, micGate, settingsLoaded, restartKey]);

  const stop = useCallback(() => {
    client.current?.dispose();
    client.current = null;
    setSnapshot(loadingSnapshot());
  }, []);

  return { snapshot, client, stop };
}
