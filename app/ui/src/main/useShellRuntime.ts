// The main window's services start once it is the destination, the lists are shown and the
// meeting folders are known: the recording runtime (with the tray) and update checks. Each
// runtime change that may touch the library refreshes the lists.
import { useEffect, useState } from "react";
import type { Destination } from "../onboarding/FirstWindow";
import type { RecordingSnapshot } from "../recording/RecordingRuntime";
import { loadSettings } from "../settings/SettingsStore";
import { applyUpdateSettings, followRecordingRuntime } from "../updates/ApplicationUpdates";
import type { UpdateController } from "../updates/UpdateController";
import { runtimeChangeKey } from "./LibraryLists";

/** What the shell needs of the recording runtime. */
export interface ShellRuntime {
  snapshot(): RecordingSnapshot;
  subscribe(listener: (snapshot: RecordingSnapshot) => void): () => void;
  userStart(): Promise<void>;
  retryTranscription(meetingId: number, expectedSpeakers: number | null): Promise<void>;
  deleteMeeting(meetingId: number): Promise<void>;
  computeVoiceprints?(meetingId: number): Promise<{ embeddedSegments: number; skippedSegments: number; unembeddedSegments: number }>;
  resetOutputRouteAnswers?(): Promise<void>;
}

export interface ShellRuntimeDeps {
  ready: boolean;
  destination: Destination | "checking";
  startRuntime?: (onError: (message: string) => void) => Promise<ShellRuntime>;
  updates: UpdateController | null;
  refreshLibrary(): Promise<unknown>;
  report(failure: unknown): void;
  /** Shows a message of the runtime's in the operation banner (a stable function). */
  showMessage(message: string): void;
}

export function useShellRuntime({ ready, destination, startRuntime, updates, refreshLibrary, report, showMessage }: ShellRuntimeDeps) {
  const [runtime, setRuntime] = useState<ShellRuntime | null>(null);
  const [snapshot, setSnapshot] = useState<RecordingSnapshot | null>(null);

  useEffect(() => {
    if (destination !== "main" || !ready) return;
    let live = true;
    if (updates) loadSettings().then((loaded) => live && applyUpdateSettings(loaded, updates), report);
    if (startRuntime) {
      startRuntime((message) => live && showMessage(message)).then(
        (started) => live && setRuntime(started),
        (failure) => live && report(failure),
      );
    }
    return () => {
      live = false;
    };
  }, [destination, ready, startRuntime, updates, report, showMessage]);

  useEffect(() => {
    if (!runtime) return;
    let key = "";
    const take = (next: RecordingSnapshot) => {
      setSnapshot(next);
      const changed = runtimeChangeKey(next);
      if (changed !== key) {
        key = changed;
        void refreshLibrary();
      }
    };
    take(runtime.snapshot());
    const stops = [runtime.subscribe(take), ...(updates ? [followRecordingRuntime(runtime, updates)] : [])];
    return () => stops.forEach((stop) => stop());
  }, [runtime, refreshLibrary, updates]);

  return { runtime, snapshot };
}
