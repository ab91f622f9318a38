// A recording runtime's snapshot for tests of the screens that only read it.
import type { RecordingSnapshot } from "../../src/recording/RecordingRuntime";

/** Nothing recording or processing; `phase` also names the tray state. */
export const quietSnapshot = (phase = "idle"): RecordingSnapshot =>
  ({
    phase,
    tray: phase,
    processing: [],
    queued: [],
    progress: {},
    voiceprintBackfill: { running: false, remaining: 0, meetingId: null },
    meetingsVersion: 0,
  }) as unknown as RecordingSnapshot;
